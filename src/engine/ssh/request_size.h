// How large one exec request may be. A server does not refuse a packet over its limit on its own:
// it drops the whole connection, and every other channel on that connection with it. OpenSSH takes
// packets up to 256 KiB; the protocol promises every other server only 32 KiB payloads. The command
// then reaches the host as one argument of the login shell (`$SHELL -c COMMAND`), and Linux takes an
// argument of at most 128 KiB with its ending NUL (MAX_ARG_STRLEN): a longer one fails there with
// "Argument list too long" and exit 1, which looks like the command's own failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace pelk::ssh {

// The longest command text the host's shell takes as its one argument.
inline constexpr std::size_t kExecArgumentLimit = 128 * 1024 - 1;

// The longest command text one exec request may carry to the server that sent this
// identification line, with room left for the request's own fields and padding.
std::size_t exec_command_limit(std::string_view server_banner);

// USAGE: the command (as sent, wrapper included) is longer than `limit`; the hint says how to send
// a long script instead.
Error exec_command_too_long(std::size_t size, std::size_t limit);

// USAGE: the command (as sent, wrapper included) is longer than the host's shell takes as one
// argument; the same hint.
Error exec_argument_too_long(std::size_t size);

// Why a command of `size` bytes as sent cannot go to the server that sent this identification
// line, the smaller of the two bounds first; none when it fits both.
std::optional<Error> exec_command_refusal(std::size_t size, std::string_view server_banner);

}  // namespace pelk::ssh
