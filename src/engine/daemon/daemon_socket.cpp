/*
 * Finds the data folder's daemon socket and connects to it, handing failures back as a SocketError
 * value. The listener's owner is checked on the bare socket, before it becomes a stream, so no
 * request is sent to another account's process.
 */
#include "engine/daemon/daemon_socket.h"

#include <cerrno>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/peer_user.h"

namespace pelk {

SocketResult<std::filesystem::path> daemon_socket_path(const DataDir& dir, bool create_dir) {
  return local_socket_path(user_scoped_name(dir), create_dir);
}

asio::awaitable<SocketResult<DaemonConnection>> connect_daemon_socket(const DataDir& dir) {
  // Looking for a daemon must not create the socket folder.
  auto path = daemon_socket_path(dir, false);
  if (!path) co_return std::unexpected(path.error());
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto connect = [p = *path] { return connect_local_socket(p); };
  // A connect may block, so it is kept off the caller's executor.
  auto connected = co_await run_blocking(std::move(connect));
  if (!connected) co_return std::unexpected(connected.error());
  auto peer = peer_credentials(connected->get());
  if (!peer) co_return std::unexpected(peer.error());
  if (!peer_is_this_user(*peer) && !peer_is_system_account(*peer)) {
    // Returning here drops the connected socket, which closes it.
    co_return std::unexpected(SocketError{
        std::error_code(EACCES, std::generic_category()),
        fmt::format("the pelk daemon pipe was created by another account ({}); refusing to talk to it",
                    peer_account_text(*peer))});
  }
  auto stream_executor = co_await asio::this_coro::executor;
  auto stream = adopt_local_stream(stream_executor, std::move(*connected));
  if (!stream) co_return std::unexpected(stream.error());
  co_return DaemonConnection{std::move(*stream), *peer};
}

}  // namespace pelk
