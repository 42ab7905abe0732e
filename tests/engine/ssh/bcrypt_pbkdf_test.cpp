// Blowfish against published test vectors; bcrypt-pbkdf against answers taken from key files
// that ssh-keygen made, and against ssh-keygen itself at run time.
#include "engine/ssh/bcrypt_pbkdf.h"

#include <sodium.h>

#include "engine/ssh/blowfish.h"
#include "engine/ssh/openssh_key_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t length = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  out.resize(length);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

TEST(Blowfish, MatchesPublishedVectors) {
  struct Case {
    std::string_view key, plain, cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const auto& c : cases) {
    Blowfish cipher;
    cipher.expand(from_hex(c.key));
    auto block = from_hex(c.plain);
    std::uint32_t left = (block[0] << 24) | (block[1] << 16) | (block[2] << 8) | block[3];
    std::uint32_t right = (block[4] << 24) | (block[5] << 16) | (block[6] << 8) | block[7];
    cipher.encrypt(left, right);
    EXPECT_EQ(fmt::format("{:08x}{:08x}", left, right), c.cipher) << "key " << c.key;
  }
}

// Each row came from a key file made by `ssh-keygen -t ed25519 -N PASS -a ROUNDS`: its salt and
// rounds, and the 48 bytes (aes256-ctr key and counter) that decrypt its private section.
TEST(BcryptPbkdf, KnownAnswersFromSshKeygenFiles) {
  struct Case {
    std::string_view passphrase;
    std::string_view salt;
    std::uint32_t rounds;
    std::string_view key;
  };
  const Case cases[] = {
      {"pass", "bab96bc124e8e1c06a79bee8fdbe79cc", 16,
       "1d812a689089840591ecb54790acc46366abb86520473cb0108612c13d39e9ff3e522b1fec52f112e9207a2090fa8a5d"},
      {"pässwörd with spaces", "88cfd46f0f43488d80be8690f30a9fce", 1,
       "c58c3af45cc106c1435baf83182402976ff51051848ef94b700fcf2dd86258836180d7e8f3e4645963d54791e877e5d6"},
  };
  for (const auto& c : cases) {
    auto key = bcrypt_pbkdf(c.passphrase, from_hex(c.salt), c.rounds, 48);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(to_hex(*key), c.key) << c.passphrase;
  }
}

// A shorter key is not a prefix of a longer one: output bytes are spread across the blocks.
TEST(BcryptPbkdf, OutputLengthChangesTheStride) {
  const auto salt = from_hex("bab96bc124e8e1c06a79bee8fdbe79cc");
  auto long_key = bcrypt_pbkdf("pass", salt, 16, 48);
  auto short_key = bcrypt_pbkdf("pass", salt, 16, 32);
  ASSERT_TRUE(long_key && short_key);
  EXPECT_NE(to_hex(*short_key), to_hex(*long_key).substr(0, 64));
}

TEST(BcryptPbkdf, RefusesBadArguments) {
  const std::vector<std::uint8_t> salt(16, 1);
  struct Case {
    std::string_view passphrase;
    std::size_t salt_length;
    std::uint32_t rounds;
    std::size_t key_length;
  };
  const Case cases[] = {{"", 16, 16, 48}, {"p", 0, 16, 48}, {"p", 16, 0, 48}, {"p", 16, 16, 0}, {"p", 16, 16, 1025}};
  for (const auto& c : cases) {
    auto key = bcrypt_pbkdf(c.passphrase, std::span(salt).first(c.salt_length), c.rounds, c.key_length);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, ErrorCode::Internal);
    EXPECT_TRUE(key.error().message.starts_with("bcrypt-pbkdf: ")) << key.error().message;
  }
}

// Files ssh-keygen makes now, with several rounds and passphrases, decrypt with our KDF and
// cipher; a wrong passphrase is told apart.
TEST(BcryptPbkdf, DecryptsFreshSshKeygenFiles) {
  test::TempDir dir;
  struct Case {
    std::string type, passphrase, rounds;
  };
  const Case cases[] = {
      {"ed25519", "pass", "16"}, {"ecdsa", "a longer passphrase, with ü", "2"}, {"ed25519", "x", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir / fmt::format("k{}", n++);
    auto made = test::run_process({"ssh-keygen", "-q", "-t", c.type, "-N", c.passphrase, "-a", c.rounds, "-C",
                                   "made-by-ssh-keygen", "-f", path.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto envelope = parse_openssh_private_key(test::read_file(path));
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(envelope->cipher, "aes256-ctr");
    EXPECT_EQ(envelope->rounds, static_cast<std::uint32_t>(std::stoul(c.rounds)));

    auto key = decrypt_openssh_private_key(*envelope, c.passphrase);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->comment, "made-by-ssh-keygen");
    // The private section repeats the public key: its algorithm name and public fields open it.
    const auto& blob = envelope->public_blob;
    ASSERT_GE(key->private_blob.bytes().size(), blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), key->private_blob.bytes().begin())) << c.type;

    auto wrong = decrypt_openssh_private_key(*envelope, c.passphrase + "!");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), (Error{ErrorCode::Auth, "wrong passphrase", std::nullopt}));
  }
}

}  // namespace
}  // namespace pelk
