// The Blowfish block cipher with the "expensive key schedule" steps that bcrypt builds on.
// Only what the OpenSSH private-key KDF needs: keying from pi, the salted expansions, ECB encryption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelk {

class Blowfish {
 public:
  // The state keyed by nothing: P-array and S-boxes filled with the digits of pi.
  Blowfish();

  // The key expansion: the key's bytes, read cyclically as big-endian words, are XORed into the
  // P-array; then every table entry is refilled, in order, by encrypting a running block. With a
  // salt (eksblowfish) the block first takes in the next 8 salt bytes, cyclically, each time.
  // Without one this is plain Blowfish keying.
  void expand(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt = {});

  // Encrypts one 64-bit block given as its two big-endian halves.
  void encrypt(std::uint32_t& left, std::uint32_t& right) const;

  // Encrypts consecutive blocks in place, each as two words (ECB).
  void encrypt_blocks(std::span<std::uint32_t> words) const;

 private:
  std::uint32_t f(std::uint32_t x) const;

  std::array<std::uint32_t, 18> p_;
  std::array<std::array<std::uint32_t, 256>, 4> s_;
};

}  // namespace pelk
