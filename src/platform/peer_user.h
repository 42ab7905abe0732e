// Whom the peer of a local connection runs as, compared with this process's account, from the
// identity platform/local_socket.h reads off the connection.
#pragma once

#include <string>

#include "platform/local_socket.h"

namespace pelk {

// The peer runs as the same account as this process.
bool peer_is_this_user(const PeerCredentials& peer);

// The peer runs as the system's own all-powerful account (Windows: LocalSystem, or the built-in
// administration group that owns what an elevated administrator creates).
bool peer_is_system_account(const PeerCredentials& peer);

// The peer's account as messages name it: "uid {}", or on Windows its SID text.
std::string peer_account_text(const PeerCredentials& peer);

}  // namespace pelk
