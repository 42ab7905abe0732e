// The last two stages of a login, both with the host's stored password and nothing else: the
// password method, and keyboard-interactive answered only where a prompt plainly asks for the
// user name or the password (never a one-time code), for at most five rounds.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/auth_trail.h"
#include "engine/ssh/connection.h"
#include "store/host.h"

namespace pelk {

inline constexpr int kKeyboardInteractiveRounds = 5;

// "password" when accepted; none when refused (the server's list replaces `server_allows`);
// the mapped library error otherwise. "password" joins `tried` once the server answered.
asio::awaitable<Result<std::optional<std::string>>> authenticate_with_password(ssh::Connection& conn,
                                                                               std::string_view password,
                                                                               AuthTrail& trail);

// "keyboard-interactive" when accepted; none when refused or after five answered rounds; AUTH
// naming the prompt when one asks for something other than the user name or the password
// (nothing is sent for it); the mapped library error otherwise.
asio::awaitable<Result<std::optional<std::string>>> authenticate_with_keyboard(ssh::Connection& conn,
                                                                               const Host& host,
                                                                               std::string_view password,
                                                                               AuthTrail& trail);

// The AUTH error for a prompt that is not answered.
Error second_factor_error(const Host& host, std::string_view prompt);

}  // namespace pelk
