// The one error value of every layer (header-only so the lowest layer can use it): a kind, a one-line message and an optional hint
// naming the next step. Fallible functions return Result<T>; nothing throws across layers.
#pragma once

#include <array>
#include <cstddef>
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

// Sizes the table and bounds error_code_from_index, so a new kind needs its enumerator, its row
// and this count changed together. A count set too high would still compile and leave rows with
// empty names.
inline constexpr std::size_t kErrorCodeCount = 14;

struct Error {
  // A default-built error reads as Internal, not as Usage, whose value is 0.
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::optional<std::string> hint;

  // Compares the code, the message and the hint, so two errors of one kind with different texts
  // are unequal.
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

namespace error_detail {

struct CodeRow {
  std::string_view name;
  std::string_view display;
  int exit_code;
};

// Rows stand in enumerator order, because row() indexes by the enum's value: Timeout is 6, so the
// seventh row gives TIMEOUT and 124. Two swapped rows would compile and give both kinds the wrong
// name.
constexpr std::array<CodeRow, kErrorCodeCount> kCodes{{
    {"USAGE", "Usage", 64},
    {"NOT_FOUND", "NotFound", 66},
    {"ALREADY_EXISTS", "AlreadyExists", 64},
    {"CONNECT", "Connect", 69},
    {"AUTH", "Auth", 77},
    {"HOST_KEY_MISMATCH", "HostKeyMismatch", 78},
    {"TIMEOUT", "Timeout", 124},
    {"SECRET", "Secret", 77},
    {"REMOTE", "Remote", 125},
    {"SESSION_CLOSED", "SessionClosed", 125},
    {"BUSY", "Busy", 75},
    {"DAEMON", "Daemon", 125},
    {"IO", "Io", 125},
    {"INTERNAL", "Internal", 125},
}};

// The index is unchecked; a number from outside goes through error_code_from_index first.
inline const CodeRow& row(ErrorCode code) { return error_detail::kCodes[static_cast<std::size_t>(code)]; }

}  // namespace error_detail

inline std::string_view error_code_name(ErrorCode code) { return error_detail::row(code).name; }
inline std::string_view error_code_display_name(ErrorCode code) { return error_detail::row(code).display; }
inline int error_exit_code(ErrorCode code) { return error_detail::row(code).exit_code; }

// The match is exact: "IO" gives Io, while the display form "Io" gives none.
inline std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < error_detail::kCodes.size(); ++i) {
    if (error_detail::kCodes[i].name == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

inline std::optional<ErrorCode> error_code_from_index(std::uint64_t index) {
  // Compared in full 64 bits before the cast narrows it to 8; otherwise 256 would wrap to 0 and
  // read as Usage.
  if (index >= kErrorCodeCount) return std::nullopt;
  return static_cast<ErrorCode>(index);
}

inline const std::string& error_code_expected_list() {
  // Built once, on the first call, even when threads race to it; later calls return the same
  // string.
  static const std::string text = [] {
    std::string s = "one of ";
    for (std::size_t i = 0; i < error_detail::kCodes.size(); ++i) {
      if (i) s += ", ";
      s += '`';
      s += error_detail::kCodes[i].name;
      s += '`';
    }
    return s;
  }();
  return text;
}

inline Error error_new(ErrorCode code, std::string_view message) {
  return Error{code, std::string(message), std::nullopt};
}

inline Error error_usage(std::string_view message) { return error_new(ErrorCode::Usage, message); }

// Works on its own copy of the error and replaces a hint already there.
inline Error error_with_hint(Error error, std::string_view hint) {
  error.hint = std::string(hint);
  return error;
}

inline Error error_exec_refused() {
  return error_new(ErrorCode::Remote, "server refused to execute the command");
}

inline std::string error_display(const Error& error) {
  std::string out;
  // The longest display name, HostKeyMismatch, takes 15 bytes and ": " two more, so 24 covers a
  // text without a hint; a hint may grow the string.
  out.reserve(error.message.size() + 24);
  out += error_code_display_name(error.code);
  out += ": ";
  out += error.message;
  if (error.hint) {
    out += " (hint: ";
    out += *error.hint;
    out += ')';
  }
  return out;
}

// Shorthands for returning failures from a Result-returning function.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// The unexpected value converts to a Result of any T, so callers can return it directly.
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message), std::nullopt});
}
inline std::unexpected<Error> fail(ErrorCode code, std::string message, std::string hint) {
  return std::unexpected<Error>(Error{code, std::move(message), std::move(hint)});
}

}  // namespace pelk
