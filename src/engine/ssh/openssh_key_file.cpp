#include "engine/ssh/openssh_key_file.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "engine/ssh/bcrypt_pbkdf.h"

namespace pelk {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kCipher = "aes256-ctr";
constexpr std::string_view kKdf = "bcrypt";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kCipherKeyBytes = 32;
constexpr std::size_t kCipherIvBytes = 16;
constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kLineWidth = 70;

// How many wire fields follow the algorithm name in each kind's private section.
struct PrivateLayout {
  std::string_view algorithm;
  int fields;
};
constexpr std::array<PrivateLayout, 6> kLayouts{{
    {"ssh-ed25519", 2},
    {"ecdsa-sha2-nistp256", 3},
    {"ecdsa-sha2-nistp384", 3},
    {"ecdsa-sha2-nistp521", 3},
    {"ssh-rsa", 6},
    {"ssh-dss", 5},
}};

Error malformed(std::string_view what) {
  return error_new(ErrorCode::Io, fmt::format("not an OpenSSH private key: {}", what));
}

// AES-256 in counter mode, the same call both ways.
Result<void> aes256_ctr(std::span<const std::uint8_t> key_and_iv, std::span<const std::uint8_t> in,
                        std::vector<std::uint8_t>& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  out.resize(in.size());
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_and_iv.data(),
                         key_and_iv.data() + kCipherKeyBytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != in.size()) {
    return fail(ErrorCode::Internal, "AES-256-CTR failed");
  }
  return {};
}

Result<SecretBytes> derive_cipher_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                      std::uint32_t rounds) {
  auto derived = bcrypt_pbkdf(passphrase, salt, rounds, kCipherKeyBytes + kCipherIvBytes);
  if (!derived) return fail(derived.error());
  SecretBytes key;
  key.bytes() = std::move(*derived);
  return key;
}

std::string armour(std::span<const std::uint8_t> body) {
  std::string b64(sodium_base64_ENCODED_LEN(body.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), body.data(), body.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.find('\0'));
  std::string text;
  text.reserve(b64.size() + b64.size() / kLineWidth + kBegin.size() + kEnd.size() + 4);
  text.append(kBegin).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) text.append(b64, i, kLineWidth).push_back('\n');
  text.append(kEnd).push_back('\n');
  return text;
}

}  // namespace

Result<std::string> encode_openssh_private_key(const KeyPair& key, std::string_view comment,
                                               std::string_view passphrase, std::uint32_t rounds) {
  if (sodium_init() < 0) return fail(ErrorCode::Internal, "encrypt key: cannot initialise libsodium");
  std::uint32_t check = randombytes_random();
  SecretBytes plain(key.private_blob.bytes().size() + comment.size() + 32);
  SshWriter section(plain.bytes());
  section.u32(check);
  section.u32(check);
  section.raw(key.private_blob.view());
  section.string(comment);
  for (std::uint8_t pad = 1; plain.bytes().size() % kBlockBytes != 0; ++pad) plain.bytes().push_back(pad);

  std::array<std::uint8_t, kSaltBytes> salt{};
  randombytes_buf(salt.data(), salt.size());
  auto cipher_key = derive_cipher_key(passphrase, salt, rounds);
  if (!cipher_key) return fail(ErrorCode::Internal, fmt::format("encrypt key: {}", cipher_key.error().message));
  std::vector<std::uint8_t> sealed;
  if (auto done = aes256_ctr(cipher_key->view(), plain.view(), sealed); !done) {
    return fail(ErrorCode::Internal, fmt::format("encrypt key: {}", done.error().message));
  }

  std::vector<std::uint8_t> body;
  SshWriter out(body);
  out.raw(as_bytes(kMagic));
  out.string(kCipher);
  out.string(kKdf);
  std::vector<std::uint8_t> kdf_options;
  SshWriter options(kdf_options);
  options.string(salt);
  options.u32(rounds);
  out.string(kdf_options);
  out.u32(1);
  out.string(key.public_blob);
  out.string(sealed);
  if (body.empty()) return fail(ErrorCode::Internal, "encode key: empty key file");
  return armour(body);
}

Result<OpensshKeyEnvelope> parse_openssh_private_key(std::string_view text) {
  auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return fail(malformed("no BEGIN OPENSSH PRIVATE KEY line"));
  begin += kBegin.size();
  auto end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return fail(malformed("no END OPENSSH PRIVATE KEY line"));
  auto b64 = text.substr(begin, end - begin);

  std::vector<std::uint8_t> body(b64.size());
  std::size_t body_length = 0;
  // Nothing between the lines leaves the body empty (the decoder must not get a null buffer).
  if (!b64.empty() && sodium_base642bin(body.data(), body.size(), b64.data(), b64.size(), " \t\r\n", &body_length,
                                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(malformed("bad Base64"));
  }
  body.resize(body_length);

  std::span<const std::uint8_t> all(body);
  if (all.size() < kMagic.size() || as_text(all.first(kMagic.size())) != kMagic) {
    return fail(malformed("no openssh-key-v1 header"));
  }
  SshReader in(all.subspan(kMagic.size()));
  OpensshKeyEnvelope envelope;
  auto cipher = in.text();
  auto kdf = in.text();
  auto kdf_options = in.string();
  auto count = in.u32();
  if (!cipher || !kdf || !kdf_options || !count) return fail(malformed("truncated header"));
  if (*count != 1) return fail(malformed(fmt::format("{} keys in one file", *count)));
  auto public_blob = in.string();
  auto private_section = in.string();
  if (!public_blob || !private_section || !in.at_end()) return fail(malformed("truncated or trailing data"));

  envelope.cipher = *cipher;
  envelope.kdf = *kdf;
  if (envelope.kdf == kKdf) {
    SshReader options(*kdf_options);
    auto salt = options.string();
    auto rounds = options.u32();
    if (!salt || !rounds || !options.at_end()) return fail(malformed("bad bcrypt options"));
    envelope.salt.assign(salt->begin(), salt->end());
    envelope.rounds = *rounds;
  }
  envelope.public_blob.assign(public_blob->begin(), public_blob->end());
  envelope.private_section.assign(private_section->begin(), private_section->end());
  return envelope;
}

Result<OpensshPrivateKey> decrypt_openssh_private_key(const OpensshKeyEnvelope& envelope, std::string_view passphrase) {
  SecretBytes plain(envelope.private_section.size());
  if (envelope.cipher == "none" && envelope.kdf == "none") {
    plain.bytes() = envelope.private_section;
  } else if (envelope.cipher == kCipher && envelope.kdf == kKdf) {
    if (envelope.private_section.size() % kBlockBytes != 0) return fail(malformed("private section not in blocks"));
    auto cipher_key = derive_cipher_key(passphrase, envelope.salt, envelope.rounds);
    if (!cipher_key) return fail(cipher_key.error());
    if (auto done = aes256_ctr(cipher_key->view(), envelope.private_section, plain.bytes()); !done) {
      return fail(done.error());
    }
  } else {
    return fail(malformed(fmt::format("unsupported cipher {} with KDF {}", envelope.cipher, envelope.kdf)));
  }

  SshReader in(plain.view());
  auto check1 = in.u32();
  auto check2 = in.u32();
  if (!check1 || !check2) return fail(malformed("truncated private section"));
  if (*check1 != *check2) return fail(ErrorCode::Auth, "wrong passphrase");

  auto key_start = in.rest();
  auto algorithm = in.text();
  if (!algorithm) return fail(malformed("truncated private section"));
  const PrivateLayout* layout = nullptr;
  for (const auto& row : kLayouts) {
    if (row.algorithm == *algorithm) layout = &row;
  }
  if (!layout) return fail(malformed(fmt::format("unsupported key type {}", *algorithm)));
  for (int i = 0; i < layout->fields; ++i) {
    if (!in.string()) return fail(malformed("truncated private section"));
  }
  const std::size_t key_length = key_start.size() - in.rest().size();
  auto comment = in.text();
  if (!comment) return fail(malformed("truncated private section"));
  auto padding = in.rest();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != static_cast<std::uint8_t>(i + 1)) return fail(malformed("bad padding"));
  }

  OpensshPrivateKey key{.private_blob = SecretBytes(key_length), .comment = std::string(*comment)};
  key.private_blob.bytes().assign(key_start.begin(), key_start.begin() + static_cast<std::ptrdiff_t>(key_length));
  return key;
}

}  // namespace pelk
