// The changes of the saved-host store (add, remove, last success, facts) and the decisions
// read from a saved host (prune note, configuration errors, login locale). Every change is a
// whole-file rewrite under hosts.lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text/duration.h"
#include "store/host.h"
#include "store/host_store.h"

namespace pelk {

using WallClock = std::chrono::system_clock;

// Saves a new host. USAGE for a bad alias, a control character in a connection field or a jump
// that loops back (checked against the file as it is under the lock); ALREADY_EXISTS when the
// alias (exact bytes) is saved already.
Result<void> add_host_record(const HostStore& store, Host host);

// Removes the host with that alias; refused while another host jumps through it.
Result<void> remove_host_record(const HostStore& store, std::string_view alias);
// The same decision and removal on a list in memory (what a dry run works on).
Result<void> remove_host_from(std::vector<Host>& hosts, std::string_view alias);

// Remembers the last successful connection of a saved host; skips the rewrite when the same
// address was recorded less than an hour before `now`.
Result<void> record_host_last_ok(const HostStore& store, std::string_view alias, std::string_view address,
                                 WallClock::time_point now = WallClock::now());

// Replaces a saved host's facts with `facts`; a host that is gone is left alone.
Result<void> store_host_facts(const HostStore& store, std::string_view alias, const Facts& facts);

// "expired {expires}" or "last ok {last_ok}" (unused for longer than `age`), else nothing.
std::optional<std::string> host_status_note(const Host& host, const std::optional<LongDuration>& age,
                                            WallClock::time_point now = WallClock::now());

// USAGE "host '{}': unsupported SSH configuration: {}" when the import recorded errors.
Result<void> check_host_config_errors(const Host& host);

// The UTF-8 locale to switch a session to when the host's character map is not UTF-8.
std::optional<std::string> utf8_locale_override(const Facts& facts);

}  // namespace pelk
