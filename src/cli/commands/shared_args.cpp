/*
 * Turns option texts into checked values and compares or checks host records for several commands.
 * Bad option text comes back as a usage error, while a host whose algorithm lists cannot be built
 * gets the message stored in its own record, so the other hosts are still checked.
 */
#include "cli/commands/shared_args.h"

#include <fmt/format.h>

#include "core/text/duration.h"
#include "engine/ssh/algorithm_policy.h"
#include "store/migration.h"

namespace pelk::cli {
namespace {

// Compares plain ASCII ranges, so the locale has no say and any byte of a multi-byte character is
// refused.
bool is_variable_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<EnvPairs> parse_env_pairs(const std::vector<std::string>& values, std::string_view option) {
  EnvPairs pairs;
  pairs.reserve(values.size());
  for (const std::string& value : values) {
    std::size_t eq = value.find('=');
    if (eq == std::string::npos) {
      return fail(ErrorCode::Usage, fmt::format("{} must be KEY=VALUE: '{}'", option, value));
    }
    // "A=b=c" gives the name "A" and the value "b=c"; "A=" gives an empty value, and "=x" fails
    // the name check.
    std::string name = value.substr(0, eq);
    if (!is_variable_name(name)) return fail(ErrorCode::Usage, fmt::format("invalid variable name '{}'", name));
    pairs.emplace_back(std::move(name), value.substr(eq + 1));
  }
  return pairs;
}

Result<std::uint64_t> parse_duration_ms(std::string_view text) {
  auto duration = parse_duration(text);
  if (!duration) return fail(ErrorCode::Usage, duration.error());
  // The count is in nanoseconds and the division drops the rest: 1999999 becomes 1, and anything
  // under a millisecond becomes 0.
  return static_cast<std::uint64_t>(duration->count() / 1000000);
}

std::vector<std::string> aliases_same_as(const Host& host, const std::vector<Host>& saved) {
  std::vector<std::string> out;
  for (const Host& other : saved) {
    if (other.alias == host.alias) continue;
    if (same_connection_target(other, host)) out.push_back(other.alias);
  }
  return out;
}

void check_import_algorithms(std::vector<Host>& entries) {
  for (Host& entry : entries) {
    if (!entry.config_errors.empty()) continue;
    // Compression plays no part in whether the lists can be built.
    auto preferences = build_algorithm_preferences(entry, {}, false);
    if (!preferences) entry.config_errors.push_back(preferences.error().message);
  }
}

}  // namespace pelk::cli
