// The check a jump value passes before `host add` or `host edit` saves it: no host jumps through
// itself, every jump name resolves, and the saved jump chains with the new value form no loop.
#pragma once

#include <string_view>

#include "core/error.h"
#include "store/host_store.h"

namespace pelk::cli {

// USAGE "a host cannot jump through itself"; the lookup's own error for a name that resolves to
// nothing, hinted "add the jump host first (or use user@host[:port])"; a hosts.toml read error;
// USAGE "jump host cycle: a -> b -> a". Reads hosts.toml and the OpenSSH config; changes nothing.
Result<void> check_jump_chain(const HostStore& store, std::string_view alias, std::string_view jump);

}  // namespace pelk::cli
