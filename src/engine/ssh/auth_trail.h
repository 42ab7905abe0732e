// What one login shares between its steps: the record of what was tried and what the server
// allows, the identities ready to offer, the inputs every step reads, and the one conversion of
// a failed library call into an Error.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/connection.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/secret_store.h"

struct ssh_key_struct;

namespace pelk {

// The method kinds a server names when it refuses an attempt.
enum class AuthMethodKind { None, Password, PublicKey, HostBased, KeyboardInteractive };

// "None", "Password", "PublicKey", "HostBased", "KeyboardInteractive".
std::string_view auth_method_display_name(AuthMethodKind kind);

// The record of one login, lent to one step at a time.
struct AuthTrail {
  std::vector<std::string> tried;  // method labels, in the order offered
  std::vector<std::string> notes;  // remarks the failure message appends
  // Unknown until the server first refuses; then the kinds its latest refusal named.
  std::optional<std::vector<AuthMethodKind>> server_allows;

  // A kind is open while the server has not refused yet or still lists it.
  bool is_open(AuthMethodKind kind) const;
  // A refusal: the server's list replaces the one before.
  void refused(const ssh::AuthMethods& methods);
};

// One identity ready to offer: a private key, how it is named, and its certificate if any.
struct LoadedKey {
  std::string label;
  ssh::PrivateKey key;
  std::shared_ptr<ssh_key_struct> certificate;
};

// What the login reads besides the host and the session.
struct AuthContext {
  Config config;
  SecretStore secrets;
  DataDir data_dir;
  std::optional<std::filesystem::path> home;  // none: no default identity files
  std::optional<std::string> agent_socket;    // none or empty: no agent
  std::optional<asio::any_io_executor> blocking;
};

// A failed library call during the login: error_from_ssh of libssh's text (the core's "ssh: "
// prefix taken off); errors that did not come from libssh pass unchanged.
Error map_ssh_error(const Error& library_error);

// Text that is wiped before its memory goes (stored passwords and passphrases).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  const std::string& str() const { return text_; }

 private:
  void wipe() {
    // The whole reserved buffer, not only the characters in use.
    text_.resize(text_.capacity());
    volatile char* p = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
    text_.clear();
  }
  std::string text_;
};

// Runs `f` on `blocking` (inline when none) and resumes on the caller's executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(const std::optional<asio::any_io_executor>& blocking, F f) {
  if (!blocking) co_return f();
  auto back = co_await asio::this_coro::executor;
  co_await asio::post(*blocking, asio::use_awaitable);
  auto out = f();
  co_await asio::post(back, asio::use_awaitable);
  co_return out;
}

}  // namespace pelk
