// The login on a fresh connection: which credentials are offered in which order, following
// what the server says can still succeed, ending in the label of the method that worked or one
// error that lists everything tried and names the next step. It never asks a person.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/auth_trail.h"
#include "engine/ssh/connection.h"
#include "store/host.h"

namespace pelk {

// The order: the host's configured identities; then, when the host has none or allows more
// (`identities_only` false), the agent and the default identity files (~/.ssh/id_ed25519,
// id_ecdsa, id_rsa) as the configuration allows; then the stored password, by the password
// method and by keyboard-interactive. A saved host's secrets are read only when needed.
asio::awaitable<Result<std::string>> authenticate_session(const AuthContext& ctx, const Host& host,
                                                          ssh::Connection& conn);

// The AUTH error of a login where nothing worked.
Error auth_failure_error(const AuthContext& ctx, const Host& host, const AuthTrail& trail, bool had_password,
                         bool has_configured_key);

}  // namespace pelk
