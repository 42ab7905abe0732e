#include "platform/peer_user.h"

namespace pelk {

// The named pipe's client account check comes with the local channel; until then no peer is
// trusted.
bool peer_is_this_user(const PeerCredentials&) { return false; }

bool peer_is_system_account(const PeerCredentials&) { return false; }

}  // namespace pelk
