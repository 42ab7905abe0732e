// `pelk key gen|list|show|rm` through the real binary on the data folder's keys folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

// Writes one table of the hosts array, with a blank line at its end so that entries can simply be
// joined. The names go in unescaped and must not contain quotes or backslashes.
std::string host_entry(const std::string& alias, const std::string& key_name) {
  return "[[hosts]]\nalias = \"" + alias + "\"\nhost = \"10.0.0.1\"\nport = 22\nuser = \"root\"\nkey_name = \"" +
         key_name + "\"\n\n";
}

TEST(KeyCommand, ListsNothingAtFirst) {
  PelkHome home;
  auto text = home.run({"key", "list"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "no keys\n");
  // An empty list in JSON is an empty array, not the sentence for readers.
  EXPECT_EQ(home.run({"--json", "key", "list"}).out, "[]\n");
}

TEST(KeyCommand, GeneratesListsAndShows) {
  PelkHome home;
  const std::string long_name = "a-nineteen-char-key";  // longer than the 16-character column
  auto gen = home.run({"key", "gen", "a"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // The fingerprint differs with each generated key, so only the fixed parts around it can be
  // compared.
  EXPECT_TRUE(gen.out.starts_with("generated ssh-ed25519 key 'a' SHA256:")) << gen.out;
  // The encoded key opens with a four-byte length whose first three bytes are zero, which base64
  // writes as "AAAA" for any such key.
  EXPECT_NE(gen.out.find("\nssh-ed25519 AAAA"), std::string::npos) << gen.out;
  EXPECT_TRUE(gen.out.ends_with(" pelk-a\n")) << gen.out;

  auto gen_json = home.run({"--json", "key", "gen", long_name});
  ASSERT_EQ(gen_json.exit_code, 0) << gen_json.err;
  // ordered_json keeps the members as printed; the plain json type would sort them and hide their
  // order from the check below.
  auto info = nlohmann::ordered_json::parse(gen_json.out);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "algorithm", "fingerprint", "public_key", "path"}));
  EXPECT_EQ(info["path"], (home.path() / "keys" / long_name).string());

  auto list = home.run({"key", "list"});
  // The name is padded to 16 characters and a separating space follows: "a", 15 spaces, then one
  // more.
  EXPECT_TRUE(list.out.starts_with("a" + std::string(15, ' ') + " ssh-ed25519 SHA256:")) << list.out;
  // A name wider than the column is not cut; it pushes the rest of its row to the right.
  EXPECT_NE(list.out.find("\n" + long_name + " ssh-ed25519 SHA256:"), std::string::npos) << list.out;
  auto list_json = nlohmann::ordered_json::parse(home.run({"key", "list", "--json"}).out);
  ASSERT_EQ(list_json.size(), 2u);
  // `list`, `gen` and `show` describe a key with the same object, so the one from `gen` serves as
  // the reference for the other two.
  EXPECT_EQ(list_json[1], info);

  auto show = home.run({"key", "show", long_name});
  EXPECT_EQ(show.out, long_name + " ssh-ed25519 " + info["fingerprint"].get<std::string>() + "\n" +
                          info["public_key"].get<std::string>() + "\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(home.run({"key", "show", long_name, "--json"}).out), info);
}

TEST(KeyCommand, ReportsTheKeyStoresRefusals) {
  const std::string kNameRule = "use letters, digits, '-', '_', '.' (max 64 chars)";
  PelkHome home;
  ASSERT_EQ(home.run({"key", "gen", "k"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Exit code 66 stands for something not found, 64 for a refused request. Key types are matched
  // by case, so "ECDSA" is refused although ecdsa is offered. In the deploy rows no host "web" is
  // saved, yet the error is about the key, which is therefore checked first.
  const Case cases[] = {
      {{"key", "show", "zz"}, 66, "error[NOT_FOUND]: key 'zz' not found\nhint: run `pelk key list`\n"},
      {{"key", "gen", "k"}, 64, "error[ALREADY_EXISTS]: key 'k' already exists\n"},
      {{"key", "gen", "e", "--type", "ECDSA"}, 64, "error[USAGE]: unsupported key type 'ECDSA' (ed25519|rsa|ecdsa)\n"},
      {{"key", "rm", "zz"}, 66, "error[NOT_FOUND]: key 'zz' not found\n"},
      {{"--no-daemon", "key", "deploy", "web", "zz"}, 66, "error[NOT_FOUND]: key 'zz' not found\nhint: run `pelk key list`\n"},
      // A key is named as a key, whichever subcommand refuses its name.
      {{"key", "show", "a b"}, 64, "error[USAGE]: invalid key name 'a b': " + kNameRule + "\n"},
      {{"key", "gen", "a b"}, 64, "error[USAGE]: invalid alias 'a b': " + kNameRule + "\n"},
      {{"key", "rm", "a/b"}, 64, "error[USAGE]: invalid key name 'a/b': " + kNameRule + "\n"},
      {{"--no-daemon", "key", "deploy", "web", "a b"}, 64, "error[USAGE]: invalid key name 'a b': " + kNameRule + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = home.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    // Errors go to standard error alone, so a script reading the output gets nothing.
    EXPECT_EQ(r.out, "");
  }
}

TEST(KeyCommand, RemovalIsRefusedWhileSavedHostsUseTheKey) {
  PelkHome home;
  ASSERT_EQ(home.run({"key", "gen", "K"}).exit_code, 0);
  // "other" uses "k", which differs from "K" in case, and is therefore missing from the refusal;
  // the two real users appear in file order.
  home.dir().write("hosts.toml", host_entry("web", "K") + host_entry("db", "K") + host_entry("other", "k"));
  auto refused = home.run({"key", "rm", "K"});
  EXPECT_EQ(refused.exit_code, 64);
  EXPECT_EQ(refused.err, "error[USAGE]: key 'K' is used by: web, db\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "keys" / "K"));

  // Only an exactly equal key_name holds a key.
  home.dir().write("hosts.toml", host_entry("other", "k"));
  auto removed = home.run({"--json", "key", "rm", "K"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "{\"removed\":\"K\"}\n");
  // Removal takes both halves of the pair, the private file and its .pub.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "keys" / "K"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "keys" / "K.pub"));
}

TEST(KeyCommand, TextRemovalAndABrokenHostsFile) {
  PelkHome home;
  ASSERT_EQ(home.run({"key", "gen", "K"}).exit_code, 0);
  // The header lacks a closing bracket, so the file cannot be parsed. Which hosts use the key is
  // then unknown, and the key is kept.
  home.dir().write("hosts.toml", "[[hosts]\n");
  auto broken = home.run({"key", "rm", "K"});
  EXPECT_EQ(broken.exit_code, 125);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "keys" / "K"));
  // A missing hosts.toml, unlike a broken one, counts as no hosts, so the removal goes through.
  std::filesystem::remove(home.path() / "hosts.toml");
  EXPECT_EQ(home.run({"key", "rm", "K"}).out, "key K removed\n");
}

TEST(KeyCommand, AnUnknownSecretBackEndStopsEvenTheListing) {
  PelkHome home;
  // The listing prints no secrets, but the backend's name is checked before the subcommand does
  // its work.
  auto r = home.run({"key", "list"}, "", {{"PELK_SECRET_BACKEND", "nope"}});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err, "error[USAGE]: unknown PELK_SECRET_BACKEND 'nope' (use keyring|file)\n");
}

}  // namespace
}  // namespace pelk::test
