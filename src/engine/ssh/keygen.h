// Fresh SSH key pairs of the kinds managed keys use, in the wire forms OpenSSH files hold:
// Ed25519 from libsodium, ECDSA P-256 and RSA 4096 from OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/ssh/ssh_wire.h"

namespace pelk {

enum class KeyType { Ed25519, Ecdsa, Rsa };

// "ed25519", "ecdsa" or "rsa", exactly (lower case only); anything else is no type.
std::optional<KeyType> parse_key_type(std::string_view text);

// The public-key algorithm name a type's keys carry ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa").
std::string_view key_type_algorithm(KeyType type);

struct KeyPair {
  std::string algorithm;
  // The public key blob: what a public-key line carries in Base64 and fingerprints hash.
  std::vector<std::uint8_t> public_blob;
  // The key as the private section of an OpenSSH key file holds it: the algorithm name, then
  // the public and private fields in the format's order for that kind. Wiped when dropped.
  SecretBytes private_blob;
};

// Makes a new key pair from the system's secure random source: Ed25519 from a 32-byte seed,
// ECDSA on NIST P-256, or RSA with a modulus of exactly 4096 bits and exponent 65537.
// Fails with INTERNAL "keygen: {}" carrying the library's message.
Result<KeyPair> generate_key_pair(KeyType type);

}  // namespace pelk
