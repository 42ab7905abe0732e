// Fixed messages and small value conversions many commands share: the errors an absent value
// or a failed step turns into, the notes of the logs answer, fallback labels, and the default
// texts of command-line options.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/text/redact.h"
#include "platform/path_text.h"

namespace pelk {

// --- errors from absent values and failed steps ------------------------------------------

template <class T>
Result<T> unknown_config_host_error(std::optional<T> host, std::string_view name) {
  if (host) return std::move(*host);
  return fail(ErrorCode::NotFound, "unknown config host '" + std::string(name) + "'");
}

Result<std::filesystem::path> no_ssh_config_path_error(std::optional<std::filesystem::path> path);
Result<std::filesystem::path> no_home_dir_error(std::optional<std::filesystem::path> home);
// Hints at `pelk session list`.
Result<std::filesystem::path> no_transcript_error(std::optional<std::filesystem::path> transcript,
                                                  std::string_view session);

template <class T>
Result<T> ssh_config_read_error(std::expected<T, std::error_code> read, const std::filesystem::path& path) {
  if (read) return std::move(*read);
  return fail(ErrorCode::NotFound, path_utf8(path) + ": " + read.error().message());
}

// `decoded` carries the decoder's error text on failure.
Result<std::string> bad_base64_error(std::expected<std::string, std::string> decoded);
// Refuses `--secrets` content that is not UTF-8; the refused bytes are wiped, not just dropped.
Result<std::string> secrets_utf8_error(std::string content);

template <class T>
Result<T> cannot_listen_error(std::expected<T, std::error_code> listener) {
  if (listener) return std::move(*listener);
  return fail(ErrorCode::Daemon, "cannot listen: " + listener.error().message());
}

template <class T>
Result<T> pipe_security_error(std::expected<T, std::error_code> attributes) {
  if (attributes) return std::move(*attributes);
  return fail(ErrorCode::Daemon, "pipe security: " + attributes.error().message());
}

// An exec time-out as typed ("90s", "2m") in whole milliseconds; a bad one is a usage error
// carrying the parser's message.
Result<std::optional<std::uint64_t>> duration_to_millis(const std::optional<std::string>& text);

// Masks the values an edit filled in ("***") and the other known secrets (`mask_filled_values`) in
// a failed edit's message and hint, so an error that quotes file content cannot show them.
template <class T>
Result<T> mask_secrets_in_text(Result<T> result, const std::vector<std::string>& secrets,
                               const std::vector<std::string>& known = {}) {
  if (result) return result;
  result.error().message = mask_filled_values(result.error().message, secrets, known);
  if (result.error().hint) result.error().hint = mask_filled_values(*result.error().hint, secrets, known);
  return result;
}

// --- notes and labels ------------------------------------------------------------------------

// The caller's note passes unchanged unless `unsupported` (the host is neither linux nor darwin
// and no log file was named); then there is a note only when --since or --priority was given.
std::optional<std::string> log_filter_unsupported_error(bool unsupported, const std::optional<std::string>& since,
                                                        const std::optional<std::string>& priority,
                                                        std::string_view system, std::optional<std::string> note);
std::optional<std::string> log_window_notice(const std::optional<std::string>& window, std::size_t lines);
// Appended to "no matching lines".
std::optional<std::string> log_window_suffix(const std::optional<std::string>& window);

// The event-log file as the daemon's status shows it: none when the log is off.
std::optional<std::string> display_to_string(bool event_log, const std::filesystem::path& data_dir);

// Processes a job started that went into a session of their own and still run after the job was
// stopped: "pid 4242 left the job's session and runs on" ("pids 4242 4243 ... run on").
std::string outside_job_text(const std::vector<std::uint64_t>& pids);

std::string default_label(std::optional<std::string> text);
std::string none_label(std::optional<std::string> text);
std::optional<std::string> copy_string_result(const std::optional<JsonValue>& value);

// Standard Base64 with padding, for `stdin_b64`.
std::optional<std::string> map_result_value(const std::optional<std::string>& bytes);
// Made absolute against the current folder; an empty path, or one that cannot be made
// absolute, comes back as given.
std::optional<std::string> path_or_value_to_string(const std::optional<std::filesystem::path>& path);

// USER, else USERNAME when it is valid UTF-8; none when neither is usable.
std::optional<std::string> user_from_env();
std::optional<std::string> user_from_values(const char* user, const char* username);
std::string default_root_user(std::optional<std::string> user);

std::optional<std::string> error_to_string(const std::optional<std::error_code>& error);

// --- default texts of command-line options ----------------------------------------------

inline constexpr std::string_view kStatusTopDefault = "8";          // status --top
inline constexpr std::string_view kAuditTailDefault = "30";         // audit --tail, job wait --tail
inline constexpr std::string_view kLogsTailDefault = "200";         // logs --tail, session log --tail
inline constexpr std::string_view kJobLogsMaxBytesDefault = "30000";
inline constexpr std::string_view kDaemonLogsTailDefault = "50";
inline constexpr std::string_view kHostAddPortDefault = "22";       // host add --port / -p
inline constexpr std::string_view kOperationReadOffsetDefault = "0";
inline constexpr std::string_view kOperationReadLimitDefault = "16000";

}  // namespace pelk
