// OpenSSH private-key files ("openssh-key-v1" in PEM armour): writing one key protected by a
// passphrase (bcrypt-pbkdf and aes256-ctr), and reading a file back to its key and comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/ssh/keygen.h"
#include "engine/ssh/ssh_wire.h"

namespace pelk {

inline constexpr std::uint32_t kKeyFileKdfRounds = 16;

// The key and its comment as OpenSSH private-key text with line-feed line ends, encrypted with
// aes256-ctr under bcrypt-pbkdf of the passphrase, a fresh 16-byte random salt and `rounds`.
// Fails with INTERNAL "encrypt key: {}" or "encode key: {}".
Result<std::string> encode_openssh_private_key(const KeyPair& key, std::string_view comment,
                                               std::string_view passphrase, std::uint32_t rounds = kKeyFileKdfRounds);

// What the outer, unencrypted part of a key file says.
struct OpensshKeyEnvelope {
  std::string cipher;  // "none" or a cipher name such as "aes256-ctr"
  std::string kdf;     // "none" or "bcrypt"
  std::vector<std::uint8_t> salt;
  std::uint32_t rounds = 0;
  std::vector<std::uint8_t> public_blob;
  std::vector<std::uint8_t> private_section;  // as stored, encrypted unless the cipher is "none"
};

// Reads the armour and the envelope of a one-key file. Fails with IO
// "not an OpenSSH private key: {}" naming what is wrong.
Result<OpensshKeyEnvelope> parse_openssh_private_key(std::string_view text);

struct OpensshPrivateKey {
  // The key as the private section holds it (algorithm name, then its fields).
  SecretBytes private_blob;
  std::string comment;
};

// Decrypts the private section (cipher "none", or "aes256-ctr" with the "bcrypt" KDF) and
// checks its check values and padding. Fails with AUTH "wrong passphrase" when the check values
// differ, IO "not an OpenSSH private key: {}" for a damaged or unsupported section.
Result<OpensshPrivateKey> decrypt_openssh_private_key(const OpensshKeyEnvelope& envelope, std::string_view passphrase);

}  // namespace pelk
