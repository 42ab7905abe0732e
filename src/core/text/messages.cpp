/*
 * Converts optional and expected values into a Result, a display text or none, through small
 * functions that share no state. The error helpers take their argument by value: a present value
 * is moved straight through as success, and an absent or failed one becomes a fail() with a code
 * and message. The optional-text helpers pass absence on as none instead of failing, so a caller
 * can chain them without testing first. Two depend on the process as well: user_from_env reads the
 * environment, and path_or_value_to_string the current folder.
 */
#include "core/text/messages.h"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/text/duration.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"

namespace pelk {

Result<std::filesystem::path> no_ssh_config_path_error(std::optional<std::filesystem::path> path) {
  if (path) return std::move(*path);
  return fail(ErrorCode::NotFound, "no SSH config path");
}

Result<std::filesystem::path> no_home_dir_error(std::optional<std::filesystem::path> home) {
  if (home) return std::move(*home);
  return fail(ErrorCode::Io, "no home dir");
}

Result<std::filesystem::path> no_transcript_error(std::optional<std::filesystem::path> transcript,
                                                  std::string_view session) {
  if (transcript) return std::move(*transcript);
  return fail(ErrorCode::NotFound, fmt::format("no transcript for session '{}'", session),
              "`pelk session list` shows open sessions");
}

Result<std::string> bad_base64_error(std::expected<std::string, std::string> decoded) {
  if (decoded) return std::move(*decoded);
  return fail(ErrorCode::Usage, "bad base64 content: " + decoded.error());
}

Result<std::string> secrets_utf8_error(std::string content) {
  if (utf8::is_valid(content)) return content;
  // Wiped before the string is freed; sodium_memzero is used because a compiler may drop a plain
  // memset on memory that is about to die. Only this function's own string is cleared, so callers
  // should move their content in rather than copy it.
  sodium_memzero(content.data(), content.size());
  return fail(ErrorCode::Usage, "--secrets needs UTF-8 content");
}

Result<std::optional<std::uint64_t>> duration_to_millis(const std::optional<std::string>& text) {
  // No text is a success holding none, which keeps "no time-out given" apart from a text that
  // fails to parse.
  if (!text) return std::optional<std::uint64_t>();
  auto d = parse_duration(*text);
  if (!d) return fail(ErrorCode::Usage, std::move(d.error()));
  // The count is in nanoseconds, and the division drops any part below a millisecond: "90s" is
  // 90,000,000,000 and gives 90000.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(d->count() / 1'000'000));
}

std::optional<std::string> log_filter_unsupported_error(bool unsupported, const std::optional<std::string>& since,
                                                        const std::optional<std::string>& priority,
                                                        std::string_view system, std::optional<std::string> note) {
  if (!unsupported) return note;
  // The caller's note is dropped here too, even when neither filter was given.
  if (!since && !priority) return std::nullopt;
  return fmt::format("--since/--priority are not supported on {} (/var/log/messages is read as is)", system);
}

std::optional<std::string> log_window_notice(const std::optional<std::string>& window, std::size_t lines) {
  if (!window) return std::nullopt;
  return fmt::format("{} lines from the last {} (default window with --grep; widen with --since 7d)", lines, *window);
}

std::optional<std::string> log_window_suffix(const std::optional<std::string>& window) {
  if (!window) return std::nullopt;
  // The leading space lets the caller append this directly to its message.
  return " in the last " + *window;
}

std::optional<std::string> display_to_string(bool event_log, const std::filesystem::path& data_dir) {
  if (!event_log) return std::nullopt;
  return path_utf8(event_log_path(data_dir));
}

std::string outside_job_text(const std::vector<std::uint64_t>& pids) {
  return fmt::format("{} {} left the job's session and {}", pids.size() == 1 ? "pid" : "pids", fmt::join(pids, " "),
                     pids.size() == 1 ? "runs on" : "run on");
}

// Only an absent text gets the label; a present but empty one stays empty.
std::string default_label(std::optional<std::string> text) { return text ? std::move(*text) : "default"; }
std::string none_label(std::optional<std::string> text) { return text ? std::move(*text) : "none"; }

std::optional<std::string> copy_string_result(const std::optional<JsonValue>& value) {
  // Other JSON types count as absent; a number is not turned into text.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> map_result_value(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  // Written once, not zero-filled first: the input can be a hundred megabytes.
  // (g++ 12's resize_and_overwrite hands the operation the capacity, not the size asked for.)
  const std::size_t room = sodium_base64_encoded_len(bytes->size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out;
  // The lambda ignores its size argument and uses `room`, which already counts the terminating
  // NUL: 5 input bytes need 8 characters, so room is 9 and the string ends up 8 long. Empty input
  // gives room 1 and an empty string.
  out.resize_and_overwrite(room, [&](char* data, std::size_t) {
    sodium_bin2base64(data, room, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return room - 1;  // without the terminating NUL
  });
  return out;
}

std::optional<std::string> path_or_value_to_string(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  if (path->empty()) return path_utf8(*path);
  std::error_code ec;
  // The error_code overload reports failure, such as a current folder that no longer exists,
  // without throwing. The file itself need not exist.
  auto absolute = std::filesystem::absolute(*path, ec);
  if (ec) return path_utf8(*path);
  return path_utf8(absolute);
}

std::optional<std::string> user_from_values(const char* user, const char* username) {
  // USER is taken as it is when it is readable text; USERNAME only as valid UTF-8.
  if (user && utf8::is_valid(user)) return std::string(user);
  // Also reached when USER is set but not valid UTF-8. The null test must come first, since a null
  // pointer cannot be read as text.
  if (username && utf8::is_valid(username)) return std::string(username);
  return std::nullopt;
}

std::optional<std::string> user_from_env() { return user_from_values(std::getenv("USER"), std::getenv("USERNAME")); }

std::string default_root_user(std::optional<std::string> user) { return user ? std::move(*user) : "root"; }

std::optional<std::string> error_to_string(const std::optional<std::error_code>& error) {
  // The optional decides, not the code inside: a present code of zero still yields its message.
  if (!error) return std::nullopt;
  return error->message();
}

}  // namespace pelk
