// Small readers several command arms share: KEY=VALUE options, durations in milliseconds, the
// saved hosts that reach the same connection target, and the algorithm check of imported hosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/writer.h"
#include "store/host.h"

namespace pelk::cli {

// One pair per value, in order, split at the first "="; the name must be ASCII letters, digits
// and "_" (a leading digit passes). USAGE "{option} must be KEY=VALUE: '{value}'" or "invalid
// variable name '{name}'"; the first failure ends the parse.
Result<EnvPairs> parse_env_pairs(const std::vector<std::string>& values, std::string_view option);

// A duration argument ("500ms", "90s", "4h", a bare number of seconds) in whole milliseconds;
// USAGE with the duration reader's message.
Result<std::uint64_t> parse_duration_ms(std::string_view text);

// The aliases of the saved hosts, other than the host itself, that name the same connection.
std::vector<std::string> aliases_same_as(const Host& host, const std::vector<Host>& saved);

// Adds to each entry that has no error yet the message of its algorithm options when they
// cannot be honoured; entries already in error are left as they are.
void check_import_algorithms(std::vector<Host>& entries);

}  // namespace pelk::cli
