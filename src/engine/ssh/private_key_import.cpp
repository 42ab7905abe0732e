#include "engine/ssh/private_key_import.h"

namespace pelk::ssh {
namespace {

// libssh asks through this callback for a key it cannot open with the passphrase it was given
// (none). Refusing fails the import; nothing is read from a terminal.
int refuse_passphrase_prompt(const char*, char* buf, size_t len, int, int, void*) {
  if (buf != nullptr && len > 0) buf[0] = '\0';
  return SSH_ERROR;
}

}  // namespace

int import_private_key_base64(const char* text, const char* passphrase, ssh_key* out) {
  return ssh_pki_import_privkey_base64(text, passphrase, refuse_passphrase_prompt, nullptr, out);
}

int import_private_key_file(const char* path, const char* passphrase, ssh_key* out) {
  return ssh_pki_import_privkey_file(path, passphrase, refuse_passphrase_prompt, nullptr, out);
}

}  // namespace pelk::ssh
