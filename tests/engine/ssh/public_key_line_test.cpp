// Public-key lines: what parses, what is refused and why, and fingerprints equal to ssh-keygen's.
#include "engine/ssh/public_key_line.h"

#include "engine/ssh/keygen.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

TEST(PublicKeyLine, FormatsAndParsesBack) {
  auto pair = generate_key_pair(KeyType::Ecdsa);
  ASSERT_TRUE(pair) << pair.error().message;
  const auto line = format_public_key_line(pair->algorithm, pair->public_blob, "pelk-work");
  EXPECT_TRUE(line.starts_with("ecdsa-sha2-nistp256 AAAA")) << line;
  EXPECT_TRUE(line.ends_with(" pelk-work"));

  struct Case {
    std::string text, comment;
  };
  const auto bare = format_public_key_line(pair->algorithm, pair->public_blob, "");
  const Case cases[] = {
      {line, "pelk-work"},
      {"  " + line + "\r\n", "pelk-work"},
      {bare, ""},
      {bare + "\tuser@host with spaces ", "user@host with spaces"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_public_key_line(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->algorithm, "ecdsa-sha2-nistp256");
    EXPECT_EQ(parsed->blob, pair->public_blob);
    EXPECT_EQ(parsed->comment, c.comment);
  }
}

TEST(PublicKeyLine, RefusesLinesThatAreNotKeys) {
  auto pair = generate_key_pair(KeyType::Ed25519);
  ASSERT_TRUE(pair);
  const auto good = format_public_key_line(pair->algorithm, pair->public_blob, "c");
  const auto b64 = good.substr(12, good.size() - 14);
  // A blob that names its algorithm but whose key is one byte short.
  auto short_blob = pair->public_blob;
  short_blob.pop_back();
  const auto truncated = format_public_key_line("ssh-ed25519", short_blob, "c");

  struct Case {
    std::string text, cause;
  };
  const Case cases[] = {
      {"", "empty"},
      {"   \n", "empty"},
      {"ssh-ed25519", "no key data after the algorithm"},
      {"ssh-ed25519 not*base64 c", "the key data is not Base64"},
      {"ssh-rsa " + b64 + " c", "the key data is not a ssh-rsa key"},
      {truncated, "the ssh-ed25519 key data does not decode"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "the key data is not Base64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_public_key_line(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().code, ErrorCode::Io);
    EXPECT_EQ(parsed.error().message, "invalid public key line: " + c.cause) << c.text;
  }
}

// A kind libssh does not know keeps the line's own algorithm text.
TEST(PublicKeyLine, TakesUnknownKindsAsTheyStand) {
  std::vector<std::uint8_t> blob;
  SshWriter out(blob);
  out.string("x-new-kind@example.com");
  out.string("opaque");
  auto parsed = parse_public_key_line(format_public_key_line("x-new-kind@example.com", blob, ""));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->algorithm, "x-new-kind@example.com");
}

TEST(PublicKeyLine, FingerprintMatchesSshKeygen) {
  test::TempDir dir;
  for (std::string type : {"ed25519", "ecdsa"}) {
    auto made = test::run_process({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", (dir / type).string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto listed = test::run_process({"ssh-keygen", "-l", "-f", (dir / (type + ".pub")).string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    auto parsed = parse_public_key_line(test::read_file(dir / (type + ".pub")));
    ASSERT_TRUE(parsed) << parsed.error().message;
    // "256 SHA256:... comment (ED25519)"
    auto start = listed.out.find(' ') + 1;
    EXPECT_EQ(sha256_fingerprint(parsed->blob), listed.out.substr(start, listed.out.find(' ', start) - start));
  }
}

}  // namespace
}  // namespace pelk
