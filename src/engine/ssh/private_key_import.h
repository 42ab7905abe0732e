// Decoding private keys without any library ever asking a person for a passphrase. Left without a
// passphrase callback, libssh hands an encrypted PEM or PKCS#8 key to OpenSSL's own reader, which
// prints "Enter PEM pass phrase:" on the controlling terminal and waits there (a daemon, an agent's
// `--no-daemon` call or `host add` would hang). Every private-key import goes through here.
#pragma once

#include <libssh/libssh.h>

namespace pelk::ssh {

// ssh_pki_import_privkey_base64 with `passphrase` (null: none stored), and a callback that refuses
// whenever the library would otherwise ask for one: the import then fails instead of prompting.
int import_private_key_base64(const char* text, const char* passphrase, ssh_key* out);

// The same for a key file (ssh_pki_import_privkey_file): SSH_EOF when the file cannot be read.
int import_private_key_file(const char* path, const char* passphrase, ssh_key* out);

}  // namespace pelk::ssh
