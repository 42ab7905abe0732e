// The secrets an exec reads from the store: the user secrets behind env_secrets, the sudo password
// (falling back to the login password), and the login password that is masked in every output. Each
// read runs on the blocking pool (the sealed file is decrypted per read). Also the host prefix that
// the exec path puts on connect and run errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "store/host.h"
#include "store/secret_store.h"

namespace pelk {

// "user/{name}": NOT_FOUND "secret '{}' is not stored" with the `pelk secret set` hint when missing.
asio::awaitable<Result<std::string>> resolve_user_secret(SecretStore store, std::string name);

struct SudoDecision {
  bool sudo = false;
  std::optional<std::string> password;  // none: sudo must not ask
};

// Sudo applies when asked for and the host's user is not root; its password is "host/{}/sudo", else
// "host/{}/password", else none. An unsaved host (a user@host target) has no stored secrets and
// causes no store read.
asio::awaitable<Result<SudoDecision>> resolve_sudo_password(SecretStore store, Host host, bool sudo);

// "host/{}/password" of a saved host, to be masked; none for an unsaved host.
asio::awaitable<Result<std::optional<std::string>>> host_login_password(SecretStore store, Host host);

// "[{host}] {message}" unless the message already names the host; code and hint unchanged.
Error prefix_error_with_host(std::string_view host, Error error);

}  // namespace pelk
