// Our OpenSSH private-key writer: the file's layout, a round trip through our own reader, and
// the reader's refusals. (Every key type is also read by ssh-keygen and libssh in managed_keys_test.)
#include "engine/ssh/openssh_key_file.h"

#include <sodium.h>

namespace pelk {
namespace {

class OpensshKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = generate_key_pair(KeyType::Ed25519);
    ASSERT_TRUE(made) << made.error().message;
    pair_ = std::move(*made);
    auto text = encode_openssh_private_key(pair_, "pelk-work", "correct horse");
    ASSERT_TRUE(text) << text.error().message;
    text_ = *text;
  }

  KeyPair pair_;
  std::string text_;
};

TEST_F(OpensshKeyFile, HasThePemLayoutOpenSshWrites) {
  EXPECT_TRUE(text_.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(text_.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(text_.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t pos = 0, next; pos < text_.size(); pos = next + 1) {
    next = text_.find('\n', pos);
    lines.push_back(text_.substr(pos, next - pos));
  }
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << "line " << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 70u);
}

TEST_F(OpensshKeyFile, EnvelopeNamesCipherKdfAndPublicKey) {
  auto envelope = parse_openssh_private_key(text_);
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->cipher, "aes256-ctr");
  EXPECT_EQ(envelope->kdf, "bcrypt");
  EXPECT_EQ(envelope->salt.size(), 16u);
  EXPECT_EQ(envelope->rounds, 16u);
  EXPECT_EQ(envelope->public_blob, pair_.public_blob);
  EXPECT_EQ(envelope->private_section.size() % 16, 0u);
}

TEST_F(OpensshKeyFile, DecryptsBackToTheSameKeyAndComment) {
  auto envelope = parse_openssh_private_key(text_);
  ASSERT_TRUE(envelope);
  auto key = decrypt_openssh_private_key(*envelope, "correct horse");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->comment, "pelk-work");
  EXPECT_EQ(key->private_blob.bytes(), pair_.private_blob.bytes());

  auto wrong = decrypt_openssh_private_key(*envelope, "correct horsE");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::Auth);
}

TEST_F(OpensshKeyFile, EachEncodingDrawsAFreshSaltAndCheckValue) {
  auto again = encode_openssh_private_key(pair_, "pelk-work", "correct horse");
  ASSERT_TRUE(again);
  auto first = parse_openssh_private_key(text_);
  auto second = parse_openssh_private_key(*again);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->private_section, second->private_section);
}

TEST(OpensshKeyFileReader, RefusesDamagedText) {
  auto made = generate_key_pair(KeyType::Ed25519);
  ASSERT_TRUE(made);
  auto good = encode_openssh_private_key(*made, "c", "p", 1);
  ASSERT_TRUE(good);
  std::string no_end = good->substr(0, good->find("-----END"));
  std::string bad_base64 = *good;
  bad_base64[40] = '*';
  struct Case {
    std::string text, cause;
  };
  const Case cases[] = {
      {"", "no BEGIN OPENSSH PRIVATE KEY line"},
      {no_end, "no END OPENSSH PRIVATE KEY line"},
      {bad_base64, "bad Base64"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\naGVsbG8=\n-----END OPENSSH PRIVATE KEY-----\n",
       "no openssh-key-v1 header"},
      // Nothing at all between the two lines: an empty body, not a null buffer for the decoder.
      {"-----BEGIN OPENSSH PRIVATE KEY----------END OPENSSH PRIVATE KEY-----", "no openssh-key-v1 header"},
  };
  for (const auto& c : cases) {
    auto envelope = parse_openssh_private_key(c.text);
    ASSERT_FALSE(envelope) << c.cause;
    EXPECT_EQ(envelope.error().code, ErrorCode::Io);
    EXPECT_EQ(envelope.error().message, "not an OpenSSH private key: " + c.cause);
  }
}

}  // namespace
}  // namespace pelk
