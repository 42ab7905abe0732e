/*
 * Generates SSH key pairs and lays each one out as two byte strings, a public blob and a private
 * blob. generate_key_pair prepares libsodium and hands over to one maker per type. Ed25519 is
 * built straight from a random seed, while ECDSA and RSA go through a shared OpenSSL routine,
 * after which their numbers are read back out of the key object. Both blobs start with the
 * algorithm name taken from one static table, which also serves the parsing of type names.
 * Failures come back as INTERNAL errors with a "keygen: " prefix.
 */
#include "engine/ssh/keygen.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <memory>

namespace pelk {
namespace {

// A new key type needs a row here as well as a case in generate_key_pair: without the row its name
// does not parse and its algorithm comes out empty.
struct TypeRow {
  std::string_view name;
  KeyType type;
  std::string_view algorithm;
};

constexpr std::array<TypeRow, 3> kTypes{{
    {"ed25519", KeyType::Ed25519, "ssh-ed25519"},
    {"ecdsa", KeyType::Ecdsa, "ecdsa-sha2-nistp256"},
    {"rsa", KeyType::Rsa, "ssh-rsa"},
}};

// Big enough for the private section of a 4096-bit RSA key (about 1,850 bytes), so the buffer
// never reallocates and leaves key material behind.
constexpr std::size_t kPrivateBlobReserve = 4096;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// The newest OpenSSL error text, or `fallback` when the queue is empty.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // The queue belongs to the thread and outlives this call, so entries left in it would turn up as
  // the cause of a later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Error keygen_error(std::string_view cause) { return error_new(ErrorCode::Internal, fmt::format("keygen: {}", cause)); }

Result<BnPtr> bn_param(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns;
  // BN_clear_free wipes it on release, as it may be a private value.
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
    return fail(keygen_error(openssl_error(fmt::format("cannot read {}", name))));
  }
  return BnPtr(value, &BN_clear_free);
}

// An OpenSSL number as an mpint, through a wiped scratch buffer.
void write_bn(SshWriter& out, const BIGNUM* value) {
  SecretBytes scratch;
  // BN_bn2bin writes through a bare pointer, so the buffer must have its full size first. The
  // bytes are big-endian without leading zeros: 65537 takes 3 bytes, 01 00 01.
  scratch.bytes().resize(static_cast<std::size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, scratch.bytes().data());
  out.mpint(scratch.view());
}

Result<KeyPair> make_ed25519() {
  KeyPair pair{.algorithm = std::string(key_type_algorithm(KeyType::Ed25519)),
               .private_blob = SecretBytes(kPrivateBlobReserve)};
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  // libsodium's secret key is the seed followed by the public key: the 64 bytes OpenSSH stores.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  randombytes_buf(seed.data(), seed.size());
  int rc = crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  // Wiped before rc is looked at, so the seed is cleared on the failure path too.
  sodium_memzero(seed.data(), seed.size());
  if (rc != 0) return fail(keygen_error("ed25519 key from seed failed"));

  SshWriter blob(pair.public_blob);
  blob.string(pair.algorithm);
  blob.string(pub);
  SshWriter priv(pair.private_blob.bytes());
  priv.string(pair.algorithm);
  priv.string(pub);
  // The public key goes in twice: as its own 32-byte field and again as the last 32 of these 64
  // bytes.
  priv.string(secret);
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

Result<PkeyPtr> openssl_keygen(const char* kind, const OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // The order matters: parameters can be set only after init, and must be set before the key is
  // generated. The first step that fails stops the chain, leaving `key` null.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return fail(keygen_error(openssl_error(fmt::format("{} key generation failed", kind))));
  }
  return PkeyPtr(key, &EVP_PKEY_free);
}

Result<KeyPair> make_ecdsa() {
  // Writable arrays because the parameter constructor takes a non-const char*. The parameters only
  // point at them, so they must live until key generation is over; length 0 means the text is
  // measured up to its terminator.
  char group[] = "P-256";
  char format[] = "uncompressed";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format, 0),
      OSSL_PARAM_construct_end(),
  };
  auto key = openssl_keygen("EC", params);
  if (!key) return fail(key.error());

  std::array<std::uint8_t, 65> point{};
  std::size_t point_length = 0;
  // An uncompressed P-256 point is 0x04, then X and Y of 32 bytes each: 1 + 32 + 32 = 65. A wrong
  // length or first byte leaves no OpenSSL error behind, and then the fallback text is reported.
  if (EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &point_length) !=
          1 ||
      point_length != point.size() || point[0] != 0x04) {
    return fail(keygen_error(openssl_error("cannot read the P-256 public point")));
  }
  auto scalar = bn_param(key->get(), OSSL_PKEY_PARAM_PRIV_KEY);
  if (!scalar) return fail(scalar.error());

  KeyPair pair{.algorithm = std::string(key_type_algorithm(KeyType::Ecdsa)),
               .private_blob = SecretBytes(kPrivateBlobReserve)};
  SshWriter blob(pair.public_blob);
  blob.string(pair.algorithm);
  blob.string("nistp256");
  blob.string(point);
  SshWriter priv(pair.private_blob.bytes());
  priv.string(pair.algorithm);
  priv.string("nistp256");
  priv.string(point);
  write_bn(priv, scalar->get());
  return pair;
}

Result<KeyPair> make_rsa() {
  std::size_t bits = 4096;
  unsigned int exponent = 65537;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  auto key = openssl_keygen("RSA", params);
  if (!key) return fail(key.error());

  // OpenSSH's order: n, e, d, then q^-1 mod p (OpenSSL's first CRT coefficient), p, q.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,       OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  std::vector<BnPtr> values;
  for (const char* name : names) {
    auto value = bn_param(key->get(), name);
    if (!value) return fail(value.error());
    values.push_back(std::move(*value));
  }
  // Index 0 is n, by the order of `names`. BN_num_bits counts from the highest set bit, so a
  // modulus with a zero top bit gives 4095 and is refused.
  if (BN_num_bits(values[0].get()) != 4096) return fail(keygen_error("RSA modulus is not 4096 bits"));

  KeyPair pair{.algorithm = std::string(key_type_algorithm(KeyType::Rsa)),
               .private_blob = SecretBytes(kPrivateBlobReserve)};
  SshWriter blob(pair.public_blob);
  blob.string(pair.algorithm);
  // The public blob takes e before n, the reverse of the private order, hence index 1 and then
  // index 0.
  write_bn(blob, values[1].get());
  write_bn(blob, values[0].get());
  SshWriter priv(pair.private_blob.bytes());
  priv.string(pair.algorithm);
  for (const auto& value : values) write_bn(priv, value.get());
  return pair;
}

}  // namespace

std::optional<KeyType> parse_key_type(std::string_view text) {
  for (const auto& row : kTypes) {
    if (row.name == text) return row.type;
  }
  return std::nullopt;
}

std::string_view key_type_algorithm(KeyType type) {
  for (const auto& row : kTypes) {
    // The view points at a string literal, so it stays valid for the whole run; a value outside
    // the table gives an empty view.
    if (row.type == type) return row.algorithm;
  }
  return {};
}

Result<KeyPair> generate_key_pair(KeyType type) {
  // Must come before randombytes_buf is used. A repeated call returns 1 rather than 0, so only a
  // negative result counts as failure.
  if (sodium_init() < 0) return fail(keygen_error("cannot initialise libsodium"));
  switch (type) {
    case KeyType::Ed25519:
      return make_ed25519();
    case KeyType::Ecdsa:
      return make_ecdsa();
    case KeyType::Rsa:
      return make_rsa();
  }
  // Reached only by a value cast from outside the enumerators, since each named type returns
  // above.
  return fail(keygen_error("unknown key type"));
}

}  // namespace pelk
