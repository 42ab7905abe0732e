// The local channel on Windows is a per-user named pipe, written in the Windows step.
#include "platform/local_socket.h"

#include <winerror.h>

namespace pelk {
namespace {

SocketError not_yet() {
  return SocketError{std::error_code(ERROR_NOT_SUPPORTED, std::system_category()),
                     "the local channel is not available on this platform yet"};
}

}  // namespace

SocketResult<std::filesystem::path> local_socket_dir(bool) { return std::unexpected(not_yet()); }

SocketResult<std::filesystem::path> local_socket_path(std::string_view, bool) { return std::unexpected(not_yet()); }

SocketResult<LocalListener> LocalListener::listen(const std::filesystem::path&, int) {
  return std::unexpected(not_yet());
}

LocalListener::~LocalListener() = default;

SocketResult<UniqueFd> connect_local_socket(const std::filesystem::path&) { return std::unexpected(not_yet()); }

bool peer_hung_up(int) { return true; }

SocketResult<PeerCredentials> peer_credentials(int) { return std::unexpected(not_yet()); }

}  // namespace pelk
