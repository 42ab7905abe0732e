#include "platform/peer_user.h"

#include "platform/windows/owner_security.h"
#include "platform/windows/pipe_security.h"

namespace pelk {

// The account itself, or the owner it gives what it creates: its own daemon's pipe carries that
// owner. (A client process's user is always an account, never a group a default owner can be.)
bool peer_is_this_user(const PeerCredentials& peer) {
  if (peer.sid.empty()) return false;
  auto me = win::current_user_sid();
  if (me && peer.sid == *me) return true;
  auto owner = win::current_default_owner_sid();
  return owner && peer.sid == *owner;
}

bool peer_is_system_account(const PeerCredentials& peer) {
  return peer.sid == win::kLocalSystemSid || peer.sid == win::kAdministratorsSid;
}

std::string peer_account_text(const PeerCredentials& peer) { return peer.sid; }

}  // namespace pelk
