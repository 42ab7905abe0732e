/*
 * Decides from a command's size and the server's identification line whether the command may be
 * sent, and words the refusal. The line picks the request limit; the smaller of that and the
 * shell's argument limit is then the only one compared, since a command within it fits the other
 * too. A size equal to the limit passes.
 */
#include "engine/ssh/request_size.h"

#include <fmt/format.h>

namespace pelk::ssh {
namespace {

// One KiB below the packet limit covers the request's type, channel, name and length fields, the
// padding and the MAC.
constexpr std::size_t kOpenSshLimit = 256 * 1024 - 1024;
constexpr std::size_t kProtocolLimit = 32 * 1024 - 1024;

constexpr std::string_view kLongScriptHint =
    "send a long script on standard input (`pelk exec H --stdin-file script.sh -- sh`), or copy it to the host "
    "(`pelk cp script.sh H:/tmp/`) and run the file";

}  // namespace

std::size_t exec_command_limit(std::string_view server_banner) {
  // An empty or unfamiliar line gets the smaller limit.
  return server_banner.starts_with("SSH-2.0-OpenSSH_") ? kOpenSshLimit : kProtocolLimit;
}

Error exec_command_too_long(std::size_t size, std::size_t limit) {
  return Error{ErrorCode::Usage,
               fmt::format("command too long: {} bytes as sent, and the server takes at most {} in one request (a "
                           "longer one would drop the connection and every command running on it); nothing was sent",
                           size, limit),
               std::string(kLongScriptHint)};
}

Error exec_argument_too_long(std::size_t size) {
  return Error{ErrorCode::Usage,
               fmt::format("command too long: {} bytes as sent, and the host's shell takes at most {} as its one "
                           "argument (a longer one fails there with \"Argument list too long\" and exit 1, as if the "
                           "command had failed); nothing was sent",
                           size, kExecArgumentLimit),
               std::string(kLongScriptHint)};
}

// For OpenSSH the request limit is 261120, above the argument limit of 131071, so 200000 bytes are
// refused as an argument. For other servers it is 31744, so 40000 bytes are refused as a request.
std::optional<Error> exec_command_refusal(std::size_t size, std::string_view server_banner) {
  const std::size_t request_limit = exec_command_limit(server_banner);
  if (request_limit <= kExecArgumentLimit) {
    if (size > request_limit) return exec_command_too_long(size, request_limit);
    return std::nullopt;
  }
  if (size > kExecArgumentLimit) return exec_argument_too_long(size);
  return std::nullopt;
}

}  // namespace pelk::ssh
