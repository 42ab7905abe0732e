// The local side of a login: loading a host's identities (its managed key, key file and
// identity files, each with its certificate and the stored passphrase), telling key files
// apart, listing the private keys a failed login did not try, and answering keyboard-
// interactive prompts with nothing but the user name or the stored password.
// Everything here is synchronous file and text work: run it off the I/O threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/ssh/auth_trail.h"
#include "store/host.h"

struct ssh_key_struct;

namespace pelk {

// The answer to one prompt, or none when it must not be answered. An echoed prompt that asks
// for a user name gets `user`; a hidden prompt gets `password` when it is empty or asks for a
// password, but never when it looks like a one-time code, PIN or token.
std::optional<std::string> answer_keyboard_prompt(std::string_view prompt, bool echo, std::string_view user,
                                                  std::string_view password);

// Decodes private-key text (OpenSSH or PEM) with an optional passphrase. Fails with the reason
// alone (no prefix): the key is encrypted and needs its passphrase, or it does not decode.
Result<ssh::PrivateKey> decode_private_key(std::string_view text, const SecretCString* passphrase);

// The certificate of a key: `configured` when given, else "{key}-cert.pub"; none when that is
// not a regular file holding an OpenSSH certificate.
std::shared_ptr<ssh_key_struct> load_key_certificate(const std::filesystem::path& key_path,
                                                     const std::optional<std::string>& configured);

// The managed key `name` from the keys folder, with its stored passphrase. Fails with the store's
// error or AUTH "load key '{}': {}".
Result<ssh::PrivateKey> load_managed_key(const DataDir& dir, const SecretStore& secrets, std::string_view name);

// The host's configured identities in offering order: the managed key, the `key` file, then
// the identity files (label "configured", "configured", then the path as written). Files that
// do not load are skipped, except the `key` of a host without identity files: AUTH
// "cannot load key {}: {}" with a hint on storing its passphrase when none is stored.
Result<std::vector<LoadedKey>> load_host_identity_keys(const AuthContext& ctx, const Host& host);

// Whether a key file is passphrase-protected: its text names an encryption ("ENCRYPTED",
// "aes256-ctr", "bcrypt"), or it is an OpenSSH key whose header names a cipher.
bool is_encrypted_key_file(const std::filesystem::path& path);

// Whether the file's first 64 bytes contain "PRIVATE KEY" (one read, never fails).
bool looks_like_private_key(const std::filesystem::path& path);

// The files of the host's own keys: its managed key, its key file and its identity files ("~/"
// taken from `home`).
std::vector<std::filesystem::path> configured_key_paths(const DataDir& dir, const std::optional<std::filesystem::path>& home,
                                                        const Host& host);

// Private keys not offered in a failed login, for its hint: "~/.ssh/{name}" for files in the
// home's .ssh folder, then "key:{name}" for managed keys, each list sorted; a file whose name
// appears in any tried label, or that is one of the `configured` key files, is left out. At most 8.
std::vector<std::string> list_untried_private_keys(const DataDir& dir, const std::optional<std::filesystem::path>& home,
                                                   const std::vector<std::string>& tried,
                                                   const std::vector<std::filesystem::path>& configured = {});

}  // namespace pelk
