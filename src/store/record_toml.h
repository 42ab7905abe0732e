// Reading one stored record from a TOML value: a host or a remote, with their facts tables.
// Includes toml++; only the record readers and their tests include it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"
#include "store/remote.h"
#include "store/toml_record.h"

namespace pelk {

// An element of `hosts`: a table read key by key, or an array read by position.
TomlResult<Host> read_host_table(const toml::node& value);
TomlResult<Facts> read_host_facts_table(const toml::node& value);
// An element of `remotes`.
TomlResult<Remote> read_remote_table(const toml::node& value);
TomlResult<RemoteFacts> read_remote_facts_table(const toml::node& value);

}  // namespace pelk
