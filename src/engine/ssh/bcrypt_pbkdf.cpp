#include "engine/ssh/bcrypt_pbkdf.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "engine/ssh/blowfish.h"

namespace pelk {
namespace {

constexpr std::size_t kHashWords = 8;
constexpr std::size_t kHashBytes = kHashWords * 4;
using Digest = std::array<std::uint8_t, crypto_hash_sha512_BYTES>;
using HashBlock = std::array<std::uint8_t, kHashBytes>;

// The bcrypt core: a Blowfish state keyed expensively by the two digests, then used to encrypt
// a fixed 32-byte text 64 times. The words come out little-endian, as OpenSSH lays them out.
void bcrypt_hash(const Digest& pass_digest, const Digest& salt_digest, HashBlock& out) {
  static constexpr std::string_view kText = "OxychromaticBlowfishSwatDynamite";
  Blowfish state;
  state.expand(pass_digest, salt_digest);
  for (int i = 0; i < 64; ++i) {
    state.expand(salt_digest);
    state.expand(pass_digest);
  }
  std::array<std::uint32_t, kHashWords> words{};
  for (std::size_t i = 0; i < kHashWords; ++i) {
    for (std::size_t b = 0; b < 4; ++b) words[i] = (words[i] << 8) | static_cast<std::uint8_t>(kText[i * 4 + b]);
  }
  for (int i = 0; i < 64; ++i) state.encrypt_blocks(words);
  for (std::size_t i = 0; i < kHashWords; ++i) {
    for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  sodium_memzero(words.data(), sizeof words);
}

void sha512(std::span<const std::uint8_t> bytes, Digest& out) {
  crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
}

}  // namespace

Result<std::vector<std::uint8_t>> bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                               std::uint32_t rounds, std::size_t key_length) {
  if (rounds < 1) return fail(ErrorCode::Internal, "bcrypt-pbkdf: rounds must be at least 1");
  if (passphrase.empty()) return fail(ErrorCode::Internal, "bcrypt-pbkdf: empty passphrase");
  if (salt.empty() || salt.size() > (1u << 20)) return fail(ErrorCode::Internal, "bcrypt-pbkdf: bad salt length");
  if (key_length == 0 || key_length > kHashBytes * kHashBytes) {
    return fail(ErrorCode::Internal, "bcrypt-pbkdf: bad key length");
  }

  // Each block of output is spread over the key at a stride, so a short key still needs
  // every block of the loop below.
  const std::size_t stride = (key_length + kHashBytes - 1) / kHashBytes;
  const std::size_t per_block = (key_length + stride - 1) / stride;

  std::vector<std::uint8_t> key(key_length);
  Digest pass_digest{};
  Digest salt_digest{};
  HashBlock block{};
  HashBlock sum{};
  crypto_hash_sha512(pass_digest.data(), reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size());
  std::vector<std::uint8_t> counted_salt(salt.begin(), salt.end());
  counted_salt.resize(salt.size() + 4);

  std::size_t remaining = key_length;
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    for (std::size_t b = 0; b < 4; ++b)
      counted_salt[salt.size() + b] = static_cast<std::uint8_t>(count >> (24 - 8 * b));
    sha512(counted_salt, salt_digest);
    bcrypt_hash(pass_digest, salt_digest, block);
    sum = block;
    for (std::uint32_t round = 1; round < rounds; ++round) {
      sha512(block, salt_digest);
      bcrypt_hash(pass_digest, salt_digest, block);
      for (std::size_t i = 0; i < kHashBytes; ++i) sum[i] ^= block[i];
    }
    std::size_t taken = 0;
    for (; taken < std::min(per_block, remaining); ++taken) {
      const std::size_t dest = taken * stride + (count - 1);
      if (dest >= key_length) break;
      key[dest] = sum[taken];
    }
    remaining -= taken;
  }

  sodium_memzero(pass_digest.data(), pass_digest.size());
  sodium_memzero(salt_digest.data(), salt_digest.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(sum.data(), sum.size());
  return key;
}

}  // namespace pelk
