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

#include "core/error.h"
#include "core/runtime.h"
#include "engine/ssh/connection.h"
#include "platform/secret_text.h"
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

// A stored password or passphrase as libssh takes it (ending in a NUL byte), kept in a
// SecretText; the plain string it came from is wiped at once.
class SecretCString {
 public:
  explicit SecretCString(std::string&& text) {
    text_.append(text);
    text_.append(std::string_view("\0", 1));
    wipe_bytes(text.data(), text.capacity());
    text.clear();
  }
  const char* c_str() const { return text_.view().data(); }
  std::string_view view() const { return text_.view().substr(0, text_.size() - 1); }

 private:
  SecretText text_;
};

}  // namespace pelk
