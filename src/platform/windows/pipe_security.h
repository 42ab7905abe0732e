// Whom the ends of the daemon's pipe belong to, beyond what owner_security.h reads: the user a
// client process runs as, and the owner this account gives what it creates.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace pelk::win {

// The SID text of the user a process runs as (the daemon's check of a client).
Result<std::string> process_user_sid(std::uint32_t pid);

// The SID text of the owner this process gives the objects it creates (the token's default
// owner: the user itself, the administrators group when elevated, a group of its own under Wine).
Result<std::string> current_default_owner_sid();

}  // namespace pelk::win
