/*
 * Turns stored secrets into what one exec needs. read_secret keeps two cases apart: a failed read
 * is an error, a name with nothing stored is an empty optional. A missing user secret then becomes
 * NOT_FOUND, a missing sudo password leads to the login password, and a missing login password
 * stays none.
 */
#include "engine/exec/exec_secrets.h"

#include <fmt/format.h>

#include "core/runtime.h"

namespace pelk {
namespace {

asio::awaitable<Result<std::optional<std::string>>> read_secret(SecretStore store, std::string name) {
  // The job owns its store and name, so the pool thread never reaches into this coroutine's frame.
  auto read = [store = std::move(store), name = std::move(name)] { return get_secret(store, name); };
  auto work = run_blocking(std::move(read));  // made apart from the co_await (g++ 12 destroys twice)
  co_return co_await std::move(work);
}

}  // namespace

asio::awaitable<Result<std::string>> resolve_user_secret(SecretStore store, std::string name) {
  auto read = read_secret(std::move(store), user_secret_name(name));
  auto value = co_await std::move(read);
  if (!value) co_return fail(value.error());
  if (!*value) {
    co_return fail(ErrorCode::NotFound, fmt::format("secret '{}' is not stored", name),
                   fmt::format("ask the user to run `pelk secret set {}` (the value is never shown to you)", name));
  }
  co_return std::move(**value);
}

asio::awaitable<Result<SudoDecision>> resolve_sudo_password(SecretStore store, Host host, bool sudo) {
  if (!sudo || host.user == "root") co_return SudoDecision{};
  if (host.unsaved) co_return SudoDecision{.sudo = true};
  // Copies the store, since the fallback below may need it again.
  auto read_sudo = read_secret(store, host_sudo_secret_name(host.alias));
  auto own = co_await std::move(read_sudo);
  // A failed read ends here: only an absent sudo password falls back.
  if (!own) co_return fail(own.error());
  if (*own) co_return SudoDecision{true, std::move(*own)};
  auto read_login = read_secret(std::move(store), host_password_secret_name(host.alias));
  auto login = co_await std::move(read_login);
  if (!login) co_return fail(login.error());
  // An empty `login` passes through as no password, with sudo still on.
  co_return SudoDecision{true, std::move(*login)};
}

asio::awaitable<Result<std::optional<std::string>>> host_login_password(SecretStore store, Host host) {
  if (host.unsaved) co_return std::optional<std::string>();
  auto read = read_secret(std::move(store), host_password_secret_name(host.alias));
  co_return co_await std::move(read);
}

Error prefix_error_with_host(std::string_view host, Error error) {
  // An empty host is found in any message, so it adds no prefix.
  if (error.message.find(host) == std::string::npos) error.message = fmt::format("[{}] {}", host, error.message);
  return error;
}

}  // namespace pelk
