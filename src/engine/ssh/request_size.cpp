#include "engine/ssh/request_size.h"

#include <fmt/format.h>

namespace pelk::ssh {
namespace {

// One KiB below the packet limit covers the request's type, channel, name and length fields, the
// padding and the MAC.
constexpr std::size_t kOpenSshLimit = 256 * 1024 - 1024;
constexpr std::size_t kProtocolLimit = 32 * 1024 - 1024;

}  // namespace

std::size_t exec_command_limit(std::string_view server_banner) {
  return server_banner.starts_with("SSH-2.0-OpenSSH_") ? kOpenSshLimit : kProtocolLimit;
}

Error exec_command_too_long(std::size_t size, std::size_t limit) {
  return Error{ErrorCode::Usage,
               fmt::format("command too long: {} bytes as sent, and the server takes at most {} in one request (a "
                           "longer one would drop the connection and every command running on it); nothing was sent",
                           size, limit),
               "send a long script on standard input (`pelk exec H --stdin-file script.sh -- sh`), or copy it to the "
               "host (`pelk cp script.sh H:/tmp/`) and run the file"};
}

}  // namespace pelk::ssh
