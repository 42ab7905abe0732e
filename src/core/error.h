// The one error value of every layer: a kind, a one-line message and an optional hint
// naming the next step. Fallible functions return Result<T>; nothing throws across layers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelk {

// Order matters: the index is the wire form where a kind arrives as a number.
enum class ErrorCode : std::uint8_t {
  Usage,
  NotFound,
  AlreadyExists,
  Connect,
  Auth,
  HostKeyMismatch,
  Timeout,
  Secret,
  Remote,
  SessionClosed,
  Busy,
  Daemon,
  Io,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 14;

struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::optional<std::string> hint;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The JSON name ("USAGE", "NOT_FOUND", ...).
std::string_view error_code_name(ErrorCode code);
// The display name used in one-line texts ("Usage", "NotFound", ..., "Io").
std::string_view error_code_display_name(ErrorCode code);
// The process exit code of the command line for this kind.
int error_exit_code(ErrorCode code);
// The kind whose JSON name equals `name` exactly, or none.
std::optional<ErrorCode> error_code_from_name(std::string_view name);
// The kind at `index` (0..13), or none.
std::optional<ErrorCode> error_code_from_index(std::uint64_t index);
// "one of `USAGE`, `NOT_FOUND`, ..." for reader messages.
const std::string& error_code_expected_list();

Error error_new(ErrorCode code, std::string_view message);
Error error_usage(std::string_view message);
Error error_with_hint(Error error, std::string_view hint);
Error error_exec_refused();

// "{display name}: {message}" plus " (hint: {hint})" when a hint is present.
std::string error_display(const Error& error);

// Shorthands for returning failures from a Result-returning function.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message), std::nullopt});
}
inline std::unexpected<Error> fail(ErrorCode code, std::string message, std::string hint) {
  return std::unexpected<Error>(Error{code, std::move(message), std::move(hint)});
}

}  // namespace pelk
