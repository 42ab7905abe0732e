// The run of `pelk host test`: a fresh connection and login to a host, a few facts about the remote
// system read with one short script and kept in the host's saved record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/host_facts.h"
#include "core/protocol/host_records.h"

namespace pelk {

struct Engine;

// One line of POSIX shell: kernel name, release, machine, host name, the distribution's pretty name
// (or the macOS product name), then the tagged character map and UTF-8 locale lines.
extern const std::string_view kFactsScript;

// The facts the script's output gives, by position (lines tagged CHARMAP= or UTF8LOC= left out of
// the count); `last_ok` and `last_addr` stay empty.
Facts parse_host_facts(std::string_view output);

// Drops the host's pooled connection so the test always makes a new one, connects and logs in (its
// error as it came), reads the facts (a failure only leaves them empty), stores them in the saved
// host, and answers with the login method, connect time, facts, host-key note and banner.
asio::awaitable<Result<HostTestResult>> run_host_test(std::shared_ptr<Engine> engine, std::string name);

}  // namespace pelk
