// `key_deploy`: moves a saved host onto a managed key pair. The key's public line is appended once
// to the remote account's ~/.ssh/authorized_keys over the host's pooled connection, a fresh login
// with that key proves the server takes it, the host record then names the key, and the pooled
// connection is dropped so the next request logs in with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

// The remote command: modes 700/600 set (also on existing files), the line appended only when no
// line equals it exactly. The public line travels shell-quoted.
std::string key_install_command(std::string_view public_line);

// The failure of the login with a key just appended: the key stays appended, the host record is
// unchanged, and the hint names the server settings that make a server ignore the key.
Error key_login_failed(std::string_view key, std::string_view host, const Error& cause);

// The fresh login's judgement: only the label of a login with the host's configured key, which in the
// copy being verified is the deployed key, passes. A key the agent offered, a certificate, a default
// identity file or a password proves nothing about the deployed key.
Result<void> judge_key_login(std::string_view key, std::string_view auth);

asio::awaitable<Result<JsonValue>> deploy_key(std::shared_ptr<Engine> engine, std::string host, std::string key);

asio::awaitable<Result<JsonValue>> handle_key_deploy(const std::shared_ptr<Engine>& engine, req::KeyDeploy& params,
                                                     RequestScope& scope);

}  // namespace pelk
