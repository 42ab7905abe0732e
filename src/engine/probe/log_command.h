// The remote command behind `pelk logs`: the system journal on Linux, the unified log on macOS,
// /var/log/messages elsewhere, or a file the user names, each cut to its last lines and
// optionally filtered by a pattern. Every value from the request reaches the shell as one quoted
// word or a checked number, so none can change the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

// "{base} | grep -Ei -- {quoted pattern} | tail -n {lines}", or "{base} | tail -n {lines}".
std::string log_filter_pipeline(std::optional<std::string_view> pattern, std::uint64_t lines, std::string base);

struct LogQuery {
  std::optional<std::string> unit;
  std::optional<std::string> file;
  std::optional<std::string> since;  // a duration as typed ("2h")
  std::optional<std::string> grep;
  std::optional<std::string> priority;
  std::uint64_t tail = 0;
};

// A --file that cannot be read ends the command with this status before anything else runs, and
// one of the three words on standard error.
inline constexpr std::uint32_t kUnreadableLogExit = 66;
inline constexpr std::string_view kLogIsFolder = "is a directory";
inline constexpr std::string_view kLogMissing = "no such file";
inline constexpr std::string_view kLogDenied = "permission denied";

// The command for a host whose `uname -s` is `os`. USAGE for a bad --since, an unknown
// --priority, or --unit on a host without journald or the unified log.
Result<std::string> build_logs_command(std::string_view os, const LogQuery& query);

}  // namespace pelk
