// The daemon socket of a data folder, and the client's connection to it: only a socket held by
// this user (or by root) is talked to.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "core/channel/line_io.h"
#include "platform/local_socket.h"
#include "store/data_dir.h"

namespace pelk {

// "{user_scoped_name}.sock" in the user's socket folder (made when `create_dir`).
SocketResult<std::filesystem::path> daemon_socket_path(const DataDir& dir, bool create_dir);

struct DaemonConnection {
  LocalStream stream;
  PeerCredentials peer;  // the daemon process, as the kernel recorded it
};

// Connects to the data folder's daemon on the caller's executor (the connect itself runs on the
// blocking pool). A socket whose listener is another user's (not root) is closed again and refused
// with EACCES "the pelk daemon pipe was created by another account (uid {}); refusing to talk to
// it". ENOENT and ECONNREFUSED mean no daemon listens.
asio::awaitable<SocketResult<DaemonConnection>> connect_daemon_socket(const DataDir& dir);

}  // namespace pelk
