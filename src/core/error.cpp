/*
 * Ties error kinds to their names, display forms and exit codes through one table, and builds and
 * prints error values. A kind's numeric value is its row number, so a lookup by kind is a single
 * index, while a lookup by name scans the rows. A name or index that fits no kind gives none.
 */
#include "core/error.h"

namespace pelk {
namespace {

// Kinds may share an exit code, as Auth and Secret share 77, so an exit code cannot be turned back
// into its kind.
struct CodeRow {
  std::string_view name;
  std::string_view display;
  int exit_code;
};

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

// Indexes without a bounds check: `code` must be one of the enumerators.
const CodeRow& row(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view error_code_name(ErrorCode code) { return row(code).name; }
std::string_view error_code_display_name(ErrorCode code) { return row(code).display; }
int error_exit_code(ErrorCode code) { return row(code).exit_code; }

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].name == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<ErrorCode> error_code_from_index(std::uint64_t index) {
  // Valid indexes run from 0 to 13.
  if (index >= kErrorCodeCount) return std::nullopt;
  return static_cast<ErrorCode>(index);
}

const std::string& error_code_expected_list() {
  static const std::string text = [] {
    std::string s = "one of ";
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
      if (i) s += ", ";
      s += '`';
      s += kCodes[i].name;
      s += '`';
    }
    return s;
  }();
  return text;
}

Error error_new(ErrorCode code, std::string_view message) {
  return Error{code, std::string(message), std::nullopt};
}

Error error_usage(std::string_view message) { return error_new(ErrorCode::Usage, message); }

Error error_with_hint(Error error, std::string_view hint) {
  error.hint = std::string(hint);
  return error;
}

Error error_exec_refused() {
  return error_new(ErrorCode::Remote, "server refused to execute the command");
}

std::string error_display(const Error& error) {
  std::string out;
  out.reserve(error.message.size() + 24);
  out += error_code_display_name(error.code);
  out += ": ";
  out += error.message;
  // With a hint the text reads like "Timeout: no answer (hint: try again)"; without one it ends
  // after the message.
  if (error.hint) {
    out += " (hint: ";
    out += *error.hint;
    out += ')';
  }
  return out;
}

}  // namespace pelk
