// Managed key pairs in the data folder's keys folder: generation, info, listing and removal.
// A key named N is the private-key file keys/N (OpenSSH format, owner-only, always protected by
// a passphrase), its public-key line in keys/N.pub, and that passphrase in the secrets store
// under "key/N/passphrase". Every name passes `check_key_name` before it reaches a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol/key_info.h"
#include "store/data_dir.h"
#include "store/secret_store.h"

namespace pelk {

// keys/N for a valid name; the name's error otherwise. Touches no file.
Result<std::filesystem::path> key_file_path(const DataDir& dir, std::string_view name);

// keys/N.pub: ".pub" is appended to the whole name, so keys a.b and a.c never share a file.
Result<std::filesystem::path> public_key_file_path(const DataDir& dir, std::string_view name);

// The key's record from its public-key file. Fails with NOT_FOUND "key '{}' not found" (hint
// "run `pelk key list`") when that file cannot be read as UTF-8 text, with IO "{}: {}" (the
// file, the parser's message) when its line does not parse.
Result<KeyInfo> read_key_info(const DataDir& dir, std::string_view name);

// Every readable key (one per "*.pub" file whose line parses), sorted by name in byte order.
// Fails with IO carrying the system's text when the keys folder or an entry cannot be read.
Result<std::vector<KeyInfo>> list_keys(const DataDir& dir);

// Deletes the private-key file, then the public-key file (a failure ignored), then the stored
// passphrase. Fails with NOT_FOUND "key '{}' not found" when there is no private-key file, IO
// when it cannot be deleted (nothing else is then touched), or the secrets store's error.
Result<void> remove_key(const DataDir& dir, const SecretStore& secrets, std::string_view name);

// Makes a new key of type "ed25519", "ecdsa" or "rsa" with the comment "pelk-{name}" and a
// random 40-character passphrase, which is stored (`key_passphrase_secret_name`) before the
// files are written. Fails with the
// name's USAGE error, ALREADY_EXISTS "key '{}' already exists", USAGE
// "unsupported key type '{}' (ed25519|rsa|ecdsa)", INTERNAL for key-making and encoding, the
// secrets store's error, or IO when a file cannot be written.
Result<KeyInfo> generate_key(const DataDir& dir, const SecretStore& secrets, std::string_view name,
                             std::string_view type);

}  // namespace pelk
