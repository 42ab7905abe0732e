/*
 * Writes, reads and damages sealed secrets files in a temporary folder, with the key taken either
 * from master.key or from the PELK_MASTER_KEY pass phrase. Two layouts are pinned by their bytes:
 * nonce, ciphertext and tag, or the same behind a PELKENC2 magic and a salt. Some tests build such
 * files directly with libsodium, so the format is checked apart from the writer. The environment
 * has to be set before a call, because it decides both key and layout. The last tests cover the
 * JSON text that gets sealed.
 */
#include "store/sealed_secrets.h"

#include <sodium.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <regex>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Expected alike for a wrong key, a changed byte and a body too short to hold a tag, so the error
// does not tell these apart.
const std::string kSecretMessage = "cannot decrypt secrets.enc (wrong PELK_MASTER_KEY or master.key?)";

class SealedSecrets : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after tmp because members are initialised in order and this one takes its path.
  DataDir dir{tmp.path()};
  // Null means unset: a value in the caller's own environment would otherwise switch the tests to
  // the salted layout.
  ScopedEnv no_pass{"PELK_MASTER_KEY", nullptr};

  std::string file() const { return tmp.read("secrets.enc"); }
  bool has(const char* name) const { return std::filesystem::exists(tmp / name); }
  // Also requires that there is no hint, so an error that gains one fails here.
  void expect_error(const Error& e, ErrorCode code, const std::string& message) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.hint, std::nullopt);
  }
};

#ifndef _WIN32
// lstat looks at the entry itself, not at a link's target. If it fails, the zeroed struct gives
// mode 0, which does not match the expected 0600. The mask drops the file type bits and keeps the
// permission and special bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
#endif

TEST_F(SealedSecrets, MissingFileReadsEmptyAndMakesNoKey) {
  auto map = read_sealed_secrets(dir);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
  EXPECT_FALSE(has("master.key"));
}

TEST_F(SealedSecrets, RawKeyLayoutRoundTripsWithAFreshMasterKey) {
  // Names in both cases, quotes and a line feed make the round trip depend on escaping and on
  // exact, case-sensitive names.
  const SecretMap map{{"user/b", "two"}, {"User/a", "one \"quoted\"\n"}};
  ASSERT_TRUE(write_sealed_secrets(dir, map));

  auto key = tmp.read("master.key");
  // regex_match must cover the whole text, so this also rules out a final line feed. 64 digits
  // make 32 key bytes.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  // File modes are POSIX; the Windows access lists are tested as data where they are built.
#ifndef _WIN32
  EXPECT_EQ(mode_of(tmp / "master.key"), 0600u);
  EXPECT_EQ(mode_of(tmp / "secrets.enc"), 0600u);
#endif
  // A 12-byte nonce, the ciphertext and a 16-byte tag. The cipher does not pad, so the body is as
  // long as the JSON.
  EXPECT_EQ(file().size(), 12 + encode_secret_map(map)->size() + 16);
  // This layout has no marker of its own: it starts with the random nonce, and the missing magic
  // is what identifies it.
  EXPECT_FALSE(file().starts_with("PELKENC2"));

  auto back = read_sealed_secrets(dir);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, map);
  EXPECT_EQ(tmp.read("master.key"), key);  // never rewritten
}

TEST_F(SealedSecrets, SaltedLayoutRoundTripsWithoutTouchingMasterKey) {
  ScopedEnv pass("PELK_MASTER_KEY", "correct horse");
  const SecretMap map{{"host/web1/password", "hunter2"}};
  ASSERT_TRUE(write_sealed_secrets(dir, map));
  EXPECT_TRUE(file().starts_with("PELKENC2"));
  // The header is 8 bytes of magic, 16 of salt and 12 of nonce, 36 in all. The JSON here has 32
  // bytes, so the file has 36 + 32 + 16 = 84.
  EXPECT_EQ(file().size(), 36 + encode_secret_map(map)->size() + 16);
  EXPECT_FALSE(has("master.key"));

  auto back = read_sealed_secrets(dir);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, map);
}

TEST_F(SealedSecrets, EveryWriteUsesAFreshNonceAndSalt) {
  // The null round covers the raw-key layout, the other the salted one. The cast gives both list
  // elements one type, without which the loop would not compile.
  for (const char* pass : {static_cast<const char*>(nullptr), "pass phrase"}) {
    ScopedEnv env("PELK_MASTER_KEY", pass);
    ASSERT_TRUE(write_sealed_secrets(dir, {{"a", "b"}}));
    auto first = file();
    ASSERT_TRUE(write_sealed_secrets(dir, {{"a", "b"}}));
    // Map and key source are the same both times, so only fresh random bytes can make the files
    // differ. A nonce used twice under one key would reveal how the two plaintexts differ.
    EXPECT_NE(file(), first);
  }
}

TEST_F(SealedSecrets, TheWrongKeyCannotOpenEitherLayout) {
  struct Case {
    const char* written_with;
    const char* read_with;
  };
  const Case cases[] = {
      {"phrase one", "phrase two"},
      {"phrase one", nullptr},    // salted file, master.key key
      {nullptr, "phrase one"},    // raw-key file, legacy key
  };
  // Each case gets its own folder, so a master.key made by one case cannot affect the next.
  for (const auto& c : cases) {
    TempDir fresh;
    DataDir d{fresh.path()};
    {
      // The inner block ends this setting before the reading one starts, so the two do not nest.
      ScopedEnv env("PELK_MASTER_KEY", c.written_with);
      ASSERT_TRUE(write_sealed_secrets(d, {{"a", "b"}}));
    }
    ScopedEnv env("PELK_MASTER_KEY", c.read_with);
    auto r = read_sealed_secrets(d);
    ASSERT_FALSE(r);
    expect_error(r.error(), ErrorCode::Secret, kSecretMessage);
  }
}

TEST_F(SealedSecrets, ShortOrDamagedFilesAreRefusedByLayout) {
  const std::string magic = "PELKENC2";
  struct Case {
    std::string content;
    std::string message;
  };
  // The message shows which check refused the file. Below the header size, 12 bytes or 36 with the
  // magic, it is corrupt. From there on decryption fails instead, even when the body is shorter
  // than the tag: 27 - 12 and 51 - 36 both leave 15 bytes, one too few.
  const Case cases[] = {
      {std::string(7, 'x'), "secrets.enc is corrupt"},
      {std::string(11, 'x'), "secrets.enc is corrupt"},
      {magic + std::string(27, 'x'), "secrets.enc is corrupt"},  // 35 bytes
      {magic + std::string(28, 'x'), kSecretMessage},             // 36 bytes: empty body
      {magic + std::string(43, 'x'), kSecretMessage},             // 51 bytes: body under a tag
      {std::string(12, 'x'), kSecretMessage},
      {std::string(27, 'x'), kSecretMessage},
      {std::string(200, 'x'), kSecretMessage},
  };
  for (const auto& c : cases) {
    tmp.write("secrets.enc", c.content);
    auto r = read_sealed_secrets(dir);
    ASSERT_FALSE(r) << c.content.size();
    expect_error(r.error(), ErrorCode::Secret, c.message);
  }
}

TEST_F(SealedSecrets, AFlippedBitIsCaughtByTheTag) {
  ASSERT_TRUE(write_sealed_secrets(dir, {{"a", "b"}}));
  auto bytes = file();
  // The JSON {"a":"b"} has 9 bytes, so the file has 12 + 9 + 16 = 37 and the changed byte is
  // number 18, inside the ciphertext at 12 to 20.
  bytes[bytes.size() / 2] ^= 0x01;
  tmp.write("secrets.enc", bytes);
  auto r = read_sealed_secrets(dir);
  ASSERT_FALSE(r);
  expect_error(r.error(), ErrorCode::Secret, kSecretMessage);
}

TEST_F(SealedSecrets, MasterKeyTextRules) {
  const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    std::string content;
    std::optional<std::string> error;  // none: accepted
  };
  // White space is dropped at the ends only. Text that is not whole pairs of hex digits is
  // corrupt, as with 63 digits or a space inside; valid pairs that do not make 32 bytes get the
  // length message, as with 62 digits (31 bytes) or none.
  const Case cases[] = {
      {hex64, std::nullopt},
      {hex64 + "\r\n", std::nullopt},
      {"\xE2\x80\x83" + hex64 + " ", std::nullopt},  // Unicode white space
      {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", std::nullopt},
      {hex64.substr(0, 62), "master.key must contain 32 bytes (hex)"},
      {hex64 + "00", "master.key must contain 32 bytes (hex)"},
      {"", "master.key must contain 32 bytes (hex)"},
      {hex64.substr(0, 63), "master.key is corrupt"},
      {hex64.substr(0, 62) + "fg", "master.key is corrupt"},
      {hex64.substr(0, 32) + " " + hex64.substr(32, 31), "master.key is corrupt"},
  };
  for (const auto& c : cases) {
    tmp.write("master.key", c.content);
    auto key = load_or_create_master_key(dir);
    if (!c.error) {
      EXPECT_TRUE(key) << c.content;
      continue;
    }
    ASSERT_FALSE(key) << c.content;
    expect_error(key.error(), ErrorCode::Secret, *c.error);
  }
  // Bytes that are not UTF-8 fail while the text is read, so the code is Io and not Secret.
  tmp.write("master.key", "\xff\xfe");
  auto key = load_or_create_master_key(dir);
  ASSERT_FALSE(key);
  expect_error(key.error(), ErrorCode::Io, "stream did not contain valid UTF-8 (line 1, column 1)");
}

TEST_F(SealedSecrets, AnUpperCaseMasterKeyOpensWhatItsLowerCaseSealed) {
  ASSERT_TRUE(write_sealed_secrets(dir, {{"a", "b"}}));
  std::string key = tmp.read("master.key");
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  tmp.write("master.key", key + "\n");
  auto back = read_sealed_secrets(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a"), "b");
}

TEST_F(SealedSecrets, AMasterKeyThatCannotBeReadIsNeverReplaced) {
  // A folder in the key's place exists but cannot be read. Only a missing key may be created:
  // replacing an existing one would lock out whatever it had sealed.
  std::filesystem::create_directory(tmp / "master.key");
  auto w = write_sealed_secrets(dir, {{"a", "b"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ErrorCode::Io);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "master.key"));
  EXPECT_FALSE(has("secrets.enc"));
}

// A file another writer sealed with an empty pass phrase still opens with it; nothing new is sealed
// under a key anyone can derive.
TEST_F(SealedSecrets, AnEmptyPassPhraseOpensWhatItSealedButSealsNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "an environment variable cannot be set but empty here";
#endif
  const std::string plain = R"({"a":"b"})";
  unsigned char salt[16], key[32];
  randombytes_buf(salt, sizeof salt);
  // Iterations, memory and algorithm must match the reader's exactly, since any other choice
  // derives a different key and the file would not open.
  ASSERT_EQ(crypto_pwhash(key, sizeof key, "", 0, salt, 2, 19456u * 1024u, crypto_pwhash_ALG_ARGON2ID13), 0);
  // Magic at 0, salt at 8, nonce at 24 and body at 36. The zeroes reserve room that the next two
  // calls fill, the last 16 bytes being the tag.
  std::string sealed = "PELKENC2" + std::string(reinterpret_cast<const char*>(salt), sizeof salt) + std::string(12, '\0') +
                       std::string(plain.size() + 16, '\0');
  randombytes_buf(sealed.data() + 24, 12);
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data() + 36), nullptr,
                                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                            nullptr, 0, nullptr, reinterpret_cast<unsigned char*>(sealed.data() + 24),
                                            key);
  tmp.write("secrets.enc", sealed);

  ScopedEnv empty("PELK_MASTER_KEY", "");
  auto r = read_sealed_secrets(dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->at("a"), "b");
  // The value differs from the sealed one, so a write that went through would show in the file
  // comparison below.
  auto w = write_sealed_secrets(dir, {{"a", "c"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ErrorCode::Usage);
  EXPECT_EQ(w.error().message, "PELK_MASTER_KEY is set but empty");
  EXPECT_EQ(file(), sealed);
  EXPECT_FALSE(has("master.key"));
}

TEST_F(SealedSecrets, APassPhraseThatIsNotUtf8FallsBackToMasterKeyButKeepsTheSaltedLayout) {
  ScopedEnv bad("PELK_MASTER_KEY", "\xff\xfe");
  ASSERT_TRUE(write_sealed_secrets(dir, {{"a", "b"}}));
  // A set variable selects the salted layout even when its text is unusable; only the key then
  // comes from master.key. Reader and writer must agree on this.
  EXPECT_TRUE(file().starts_with("PELKENC2"));
  EXPECT_TRUE(has("master.key"));
  auto back = read_sealed_secrets(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a"), "b");
}

TEST_F(SealedSecrets, ALegacyFileOpensWithThePassPhraseAndIsSaltedOnTheNextWrite) {
  // Sealed the old way: SHA-256 of the fixed label and the pass phrase, raw-key layout.
  const std::string phrase = "old phrase", plain = R"({"a":"b"})";
  unsigned char key[32];
  // Label and phrase are hashed as one run of bytes with no separator added, so the label has to
  // match to the last character.
  std::string label_and_phrase = "pelk-legacy-key-v1:" + phrase;
  crypto_hash_sha256(key, reinterpret_cast<const unsigned char*>(label_and_phrase.data()), label_and_phrase.size());
  std::string sealed(12 + plain.size() + 16, '\0');
  randombytes_buf(sealed.data(), 12);
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data() + 12), nullptr,
                                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                            nullptr, 0, nullptr, reinterpret_cast<unsigned char*>(sealed.data()),
                                            key);
  tmp.write("secrets.enc", sealed);

  ScopedEnv pass("PELK_MASTER_KEY", phrase.c_str());
  // Without the magic, but with a pass phrase set, the key is this plain hash and not the salted
  // derivation.
  auto map = read_sealed_secrets(dir);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->at("a"), "b");
  ASSERT_TRUE(write_sealed_secrets(dir, *map));
  EXPECT_TRUE(file().starts_with("PELKENC2"));
  EXPECT_EQ(read_sealed_secrets(dir)->at("a"), "b");
}

TEST(SecretMapJson, MembersInByteOrderWithTheStoredEscapes) {
  // Byte order puts upper case first: B is 0x42, a is 0x61.
  SecretMap map{{"b", "x"}, {"B", "y"}, {"a", ""}};
  EXPECT_EQ(*encode_secret_map(map), R"({"B":"y","a":"","b":"x"})");
  EXPECT_EQ(*encode_secret_map({}), "{}");

  struct Case {
    std::string value;
    std::string json;
  };
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(append_secret_json_string(out, c.value));
    EXPECT_EQ(out, c.json);
  }
  auto bad = encode_secret_map({{"a", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_TRUE(bad.error().message.starts_with("json: "));
}

TEST(SecretMapJson, ReadingKeepsTheLastOfTwinNamesAndRefusesNonStrings) {
  // White space after the object is accepted, whereas other text there is refused below.
  auto map = decode_secret_map("{\"a\":\"1\",\"a\":\"2\"} \t\r\n");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), "2");

  // The last text is cut off inside its value, which gives a parser that quotes its input the
  // chance to leak it.
  for (std::string_view bad : {R"({"a":1})", R"(["a"])", R"({"a":"b"} x)", R"({"a":"hunter2)"}) {
    auto r = decode_secret_map(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with("json: ")) << r.error().message;
    // The plaintext is secret: a parse error never quotes it.
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace pelk
