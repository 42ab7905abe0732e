// Who may use the daemon's named pipe: the descriptor text that creates it for its owner only,
// and the accounts involved as SID texts. The text is a plain function of a SID; reading SIDs
// from the system is Windows only (platform/peer_user.h applies the trust rule to them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/local_socket.h"

namespace pelk {

// LocalSystem, and the machine's built-in administration group (an elevated administrator's
// objects are owned by the group, not by the account).
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// A protected access list granting full access to the user and to LocalSystem only:
// "D:P(A;;GA;;;{user})(A;;GA;;;SY)".
std::string pipe_sddl(std::string_view user_sid);

#ifdef _WIN32
// The SID text of this process's user.
SocketResult<std::string> current_user_sid();

// The SID text of the owner this process gives the objects it creates (the token's default
// owner: the user itself, the administration group when elevated, a group of its own under Wine).
SocketResult<std::string> current_default_owner_sid();

// The SID text of the user a process runs as (the daemon's check of a client).
SocketResult<std::string> process_user_sid(std::uint32_t pid);

// The owner SID text of a kernel object, such as a pipe.
SocketResult<std::string> handle_owner_sid(LocalHandle handle);

// pipe_sddl for the current user.
SocketResult<std::string> owner_only_sddl();
#endif

}  // namespace pelk
