/*
 * Judges a peer by its uid alone; "this user" means the effective user id, and the system account
 * is uid 0.
 */
#include "platform/peer_user.h"

#include <unistd.h>

#include <fmt/format.h>

namespace pelk {

bool peer_is_this_user(const PeerCredentials& peer) { return peer.uid == ::geteuid(); }

bool peer_is_system_account(const PeerCredentials& peer) { return peer.uid == 0; }

std::string peer_account_text(const PeerCredentials& peer) { return fmt::format("uid {}", peer.uid); }

}  // namespace pelk
