#include "engine/probe/log_command.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/text/duration.h"
#include "core/text/shell_quote.h"

namespace pelk {
namespace {

constexpr std::array<std::string_view, 8> kPriorities = {"emerg",  "alert", "crit", "err",
                                                         "warning", "notice", "info", "debug"};

// A path as one shell word; a path that starts with "-" is written "./-..." (the same file) so
// that `tail` cannot read it as an option.
std::string quoted_log_file(std::string_view file) {
  if (file.starts_with('-')) return shell_quote_path("./" + std::string(file));
  return shell_quote_path(file);
}

// A text as a double-quoted string of the unified log's predicate language: a quote or backslash
// in it is escaped, so it cannot end the string and add terms of its own.
std::string predicate_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string log_filter_pipeline(std::optional<std::string_view> pattern, std::uint64_t lines, std::string base) {
  if (pattern) return fmt::format("{} | grep -Ei -- {} | tail -n {}", base, shell_quote(*pattern), lines);
  return fmt::format("{} | tail -n {}", base, lines);
}

Result<std::string> build_logs_command(std::string_view os, const LogQuery& q) {
  std::uint64_t window_secs = 600;
  bool since_given = false;
  if (q.since) {
    auto span = parse_duration(*q.since);
    if (!span) return fail(ErrorCode::Usage, span.error());
    window_secs = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*span).count()));
    since_given = true;
  }
  if (q.priority &&
      std::find(kPriorities.begin(), kPriorities.end(), std::string_view(*q.priority)) == kPriorities.end()) {
    return fail(ErrorCode::Usage,
                fmt::format("invalid --priority '{}' (emerg|alert|crit|err|warning|notice|info|debug)", *q.priority));
  }
  std::optional<std::string_view> pattern;
  if (q.grep) pattern = *q.grep;

  if (q.file) {
    // A pipeline ends with the status of its last command: without this check a file that is
    // missing or unreadable would read as a file with no matching lines.
    const std::string file = quoted_log_file(*q.file);
    std::string command = fmt::format(
        "if [ -d {0} ]; then echo '{2}' >&2; exit {1}; elif [ ! -e {0} ]; then echo '{3}' >&2; exit {1}; "
        "elif [ ! -r {0} ]; then echo '{4}' >&2; exit {1}; fi; ",
        file, kUnreadableLogExit, kLogIsFolder, kLogMissing, kLogDenied);
    if (pattern) return command + fmt::format("grep -Ei -- {} {} | tail -n {}", shell_quote(*pattern), file, q.tail);
    return command + fmt::format("tail -n {} {}", q.tail, file);
  }
  if (os == "linux") {
    std::string base = "journalctl --no-pager -q -o short-iso";
    if (q.unit) base += " -u " + shell_quote(*q.unit);
    if (since_given) base += fmt::format(" --since=-{}s", window_secs);
    if (q.priority) base += " -p " + *q.priority;
    if (pattern) return log_filter_pipeline(pattern, q.tail, base + " 2>&1");
    return fmt::format("{} -n {} 2>&1", base, q.tail);
  }
  if (os == "darwin") {
    std::string base = fmt::format("log show --style compact --last {}s", window_secs);
    std::string predicate;
    if (q.unit) predicate = "process == " + predicate_string(*q.unit);
    if (q.priority && (*q.priority == "emerg" || *q.priority == "alert" || *q.priority == "crit" || *q.priority == "err")) {
      // Beside a process term the two message types go in parentheses: AND binds tighter than OR,
      // and the faults of every other process would come along.
      if (predicate.empty()) predicate = "messageType == error OR messageType == fault";
      else predicate += " AND (messageType == error OR messageType == fault)";
    }
    if (!predicate.empty()) base += " --predicate " + shell_quote(predicate);
    return log_filter_pipeline(pattern, q.tail, std::move(base));
  }
  if (q.unit) {
    return fail(ErrorCode::Usage, "--unit is only supported on Linux (journald) and macOS", "use --file /var/log/<name>");
  }
  return log_filter_pipeline(pattern, q.tail, "cat /var/log/messages");
}

}  // namespace pelk
