// bcrypt-pbkdf, the passphrase key derivation of OpenSSH private-key files: a PBKDF2-like loop
// whose inner function is a bcrypt hash (eksblowfish over SHA-512 digests), with the output
// bytes spread across the blocks so that every block must be computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

// Derives `key_length` bytes (1 to 1024) from the passphrase and salt with `rounds` (at least 1)
// iterations. An empty passphrase or salt is refused, as OpenSSH refuses it.
// Fails with INTERNAL "bcrypt-pbkdf: {}" naming the bad argument.
Result<std::vector<std::uint8_t>> bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                               std::uint32_t rounds, std::size_t key_length);

}  // namespace pelk
