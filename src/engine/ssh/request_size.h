// How large one exec request may be. A server does not refuse a packet over its limit on its own:
// it drops the whole connection, and every other channel on that connection with it. OpenSSH takes
// packets up to 256 KiB; the protocol promises every other server only 32 KiB payloads.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace pelk::ssh {

// The longest command text one exec request may carry to the server that sent this
// identification line, with room left for the request's own fields and padding.
std::size_t exec_command_limit(std::string_view server_banner);

// USAGE: the command (as sent, wrapper included) is longer than `limit`; the hint says how to send
// a long script instead.
Error exec_command_too_long(std::size_t size, std::size_t limit);

}  // namespace pelk::ssh
