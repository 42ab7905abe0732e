#include "engine/ssh/auth_publickey.h"

#include <libssh/libssh.h>

#include <cstring>

#include <fmt/format.h>

#include "engine/ssh/private_key_import.h"
#include "engine/ssh/ssh_prefix.h"
#include "platform/secret_text.h"

namespace pelk {
namespace {

// A second key object carrying the certificate: libssh attaches a certificate to the private
// key itself, and the bare key must still go out without it afterwards.
Result<ssh::PrivateKey> key_with_certificate(const ssh::PrivateKey& key, ssh_key_struct* cert) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64) {
    return fail(ErrorCode::Internal, "ssh: the key cannot be copied for its certificate");
  }
  ssh_key copy = nullptr;
  // The export above had no passphrase and no callback, so the copy is unencrypted; a callback on
  // the export would have encrypted it.
  int rc = ssh::import_private_key_base64(b64, nullptr, &copy);
  wipe_bytes(b64, std::strlen(b64));
  ssh_string_free_char(b64);
  if (rc != SSH_OK || !copy) return fail(ErrorCode::Internal, "ssh: the key cannot be copied for its certificate");
  ssh::PrivateKey out(std::shared_ptr<ssh_key_struct>(copy, [](ssh_key k) { ssh_key_free(k); }));
  if (ssh_pki_copy_cert_to_privkey(cert, copy) != SSH_OK) {
    return fail(ErrorCode::Internal, "ssh: the certificate does not belong to the key");
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> try_identity(ssh::Connection& conn, LoadedKey identity,
                                                                 AuthTrail& trail) {
  if (identity.certificate) {
    const std::string label = fmt::format("publickey-cert({})", identity.label);
    trail.tried.push_back(label);
    Result<ssh::AuthStatus> answer = fail(ErrorCode::Internal, "");
    auto certified = key_with_certificate(identity.key, identity.certificate.get());
    if (certified) {
      answer = co_await conn.auth_publickey(*certified);
    } else {
      answer = fail(certified.error());
    }
    if (answer && *answer == ssh::AuthStatus::Success) co_return std::optional<std::string>(label);
    if (answer) {
      trail.refused(co_await conn.auth_methods());
    } else {
      trail.notes.push_back(fmt::format("certificate for {} failed: {}", identity.label, without_ssh_prefix(answer.error().message)));
    }
    if (!trail.is_open(AuthMethodKind::PublicKey)) co_return std::optional<std::string>();
  }

  auto answer = co_await conn.auth_publickey(identity.key);
  if (!answer) co_return fail(map_ssh_error(answer.error()));
  trail.tried.push_back(fmt::format("publickey({})", identity.label));
  if (*answer == ssh::AuthStatus::Success) {
    if (identity.label == "configured") co_return std::optional<std::string>("publickey");
    co_return std::optional<std::string>(fmt::format("publickey({})", identity.label));
  }
  trail.refused(co_await conn.auth_methods());
  co_return std::optional<std::string>();
}

}  // namespace pelk
