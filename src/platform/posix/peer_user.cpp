#include "platform/peer_user.h"

#include <unistd.h>

namespace pelk {

bool peer_is_this_user(const PeerCredentials& peer) { return peer.uid == ::geteuid(); }

bool peer_is_system_account(const PeerCredentials& peer) { return peer.uid == 0; }

}  // namespace pelk
