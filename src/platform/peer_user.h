// Whom the peer of a local connection runs as, compared with this process's account, from the
// identity platform/local_socket.h reads off the connection.
#pragma once

#include "platform/local_socket.h"

namespace pelk {

// The peer runs as the same account as this process.
bool peer_is_this_user(const PeerCredentials& peer);

// The peer runs as the system's own all-powerful account.
bool peer_is_system_account(const PeerCredentials& peer);

}  // namespace pelk
