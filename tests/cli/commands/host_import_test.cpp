// `host import` and `host check-config`: which OpenSSH config hosts are saved, skipped or refused,
// which file is read, and the printed answers with their exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace pelk::cli::test {
namespace {

using ::testing::ElementsAre;

// Holds its own indent and line end, so it can be spliced between entries as a whole line. The
// setting sits under `Host *`, so it is reported for each of the three hosts.
constexpr std::string_view kWarning =
    "  warning: serveraliveinterval: use pelk config/command options; OpenSSH setting is not applied\n";

// The order is deliberate input: b comes before a, the jump host it needs, so saving in file order
// would store b too early. c jumps through a name that is neither a configured host nor a
// user@host address.
constexpr const char* kConfig =
    "Host *\n"
    "  ServerAliveInterval 30\n"
    "Host b\n"
    "  HostName b.example\n"
    "  User bob\n"
    "  ProxyJump a\n"
    "Host a\n"
    "  HostName a.example\n"
    "  Port 2200\n"
    "Host c\n"
    "  HostName c.example\n"
    "  ProxyJump nowhere\n";

class HostImportTest : public HostCommandTest {
 protected:
  // Hosts a and c set no User, so their login name comes from this variable; without it the
  // expected tester@ would depend on who runs the tests.
  ScopedEnv user_{"USER", "tester"};

  // The file's entries as an import lists them; those not added say so.
  std::string entries_text(bool all_skipped = false) const {
    // On a first import a and b are new and carry no mark. Once they are saved, all three entries
    // say skipped; c does in both cases, so its mark is written into the format.
    const char* added = all_skipped ? " (skipped)" : "";
    return fmt::format("b: bob@b.example:22{1}\n{0}a: tester@a.example:2200{1}\n{0}c: tester@c.example:22 (skipped)\n{0}",
                       kWarning, added);
  }
};

TEST_F(HostImportTest, SavesNewHostsJumpHostsFirstAndSkipsTheRest) {
  auto file = dir_.write("cfg/config", kConfig);
  auto r = run({"import", "--ssh-config", file.c_str()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0);
  const std::string skipped_c = "c (jump 'nowhere' is neither a host nor user@host[:port])";
  // Two orders meet here: the summary names a before b, as they were saved, while the entries
  // below it keep the file's order b, a, c.
  EXPECT_EQ(out_, fmt::format("added 2 host(s) from {}: a, b\nskipped: {}\n{}", file.string(), skipped_c,
                              entries_text()));
  EXPECT_THAT(aliases(), ElementsAre("a", "b"));
  // Index 1 is b because its jump host a was saved ahead of it.
  Host b = saved().at(1);
  EXPECT_EQ(b.jump, "a");
  EXPECT_THAT(b.tags, ElementsAre("imported"));

  // A second run finds them saved.
  r = run({"--json", "import", "--ssh-config", file.c_str()});
  ASSERT_TRUE(r);
  JsonValue value = JsonValue::parse(out_);
  std::vector<std::string> keys;
  // Collected one by one because the order of the keys is part of what is checked.
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("source", "added", "skipped", "dry_run", "valid", "hosts"));
  EXPECT_EQ(value["added"], JsonValue::array());
  // Existing hosts are listed first in save order, then c with the reason it cannot be saved.
  EXPECT_EQ(value["skipped"], JsonValue({"a (exists)", "b (exists)", skipped_c}));
  EXPECT_EQ(value["valid"], true);
  EXPECT_EQ(value["hosts"].size(), 3u);
  // The `hosts` array follows the config file, so b is first even though the skipped list starts
  // with a.
  EXPECT_EQ(value["hosts"][0]["alias"], "b");
  // In text, a run that adds nothing names no host after the count.
  r = run({"import", "--ssh-config", file.c_str()});
  ASSERT_TRUE(r);
  EXPECT_EQ(out_, fmt::format("added 0 host(s) from {}\nskipped: a (exists), b (exists), {}\n{}", file.string(),
                              skipped_c, entries_text(true)));
}

TEST_F(HostImportTest, ADryRunSavesNothing) {
  auto file = dir_.write("config", kConfig);
  auto r = run({"import", "--ssh-config", file.c_str(), "--dry-run"});
  ASSERT_TRUE(r);
  // Just the first line is compared; the point is the wording "would add" and the absence of a
  // hosts file below.
  EXPECT_TRUE(out_.starts_with(fmt::format("would add 2 host(s) from {}: a, b\n", file.string()))) << out_;
  EXPECT_FALSE(std::filesystem::exists(data_.hosts_file_path()));
}

// The host named good is valid on its own, yet nothing is saved, because import takes the file as
// a whole. check-config can still pass that host when it is named alone.
TEST_F(HostImportTest, OneUnsupportedHostRefusesTheWholeFile) {
  auto file = dir_.write("config",
                         "Host good\n  HostName g\n  User u\n"
                         "Host bad\n  HostName x\n  User u\n  RevokedHostKeys /etc/revoked\n  Ciphers nonsense-cbc\n"
                         "Host weak\n  HostName w\n  User u\n  Ciphers nonsense-cbc\n");
  // The host bad has two faults but reports the option that is not implemented; weak has the
  // cipher alone and so shows the algorithm error.
  const std::string entries =
      "good: u@g:22\n"
      "bad: u@x:22\n  ciphers=nonsense-cbc\n  error: revokedhostkeys: not implemented\n"
      "weak: u@w:22\n  ciphers=nonsense-cbc\n  error: unsupported algorithm 'nonsense-cbc'\n";
  // A dry run of a rejected file must give the same text and exit code as a real one.
  for (bool dry_run : {false, true}) {
    std::vector<std::string_view> args{"import", "--ssh-config", file.c_str()};
    if (dry_run) args.push_back("--dry-run");
    auto r = run(args);
    ASSERT_TRUE(r);
    // A rejected config is a completed run with exit code 64, not an error result, which is why
    // the assertion above expects a value.
    EXPECT_EQ(*r, 64);
    EXPECT_EQ(out_, "configuration rejected; no hosts imported\n" + entries);
    EXPECT_FALSE(std::filesystem::exists(data_.hosts_file_path()));
  }
  ASSERT_TRUE(run({"--json", "import", "--ssh-config", file.c_str()}));
  JsonValue value = JsonValue::parse(out_);
  // The rejected answer leaves the key out entirely, while `added` is present and empty.
  EXPECT_FALSE(value.contains("skipped"));
  EXPECT_EQ(value["added"], JsonValue::array());
  EXPECT_EQ(value["valid"], false);

  auto r = run({"check-config", "--ssh-config", file.c_str()});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 64);
  // Same entries as the import prints, without the line saying it was rejected.
  EXPECT_EQ(out_, entries);
  // Naming a host limits both the output and the verdict to it, so the faulty neighbours no longer
  // affect the exit code.
  r = run({"check-config", "good", "--ssh-config", file.c_str(), "--json"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  // Doubled braces are how fmt writes a literal brace; the single pair stands for the file path.
  EXPECT_EQ(out_, fmt::format(R"({{"source":"{}","valid":true,"hosts":[{{"alias":"good","host":"g","port":22,)"
                              R"("user":"u"}}]}})"
                              "\n",
                              file.string()));
}

// OpenSSH's group15 and group17 exchanges, which libssh lacks, are refused with that reason.
TEST_F(HostImportTest, KeyExchangesLibsshLacksAreRefusedSayingSo) {
  const std::string lacks = " is not available: libssh 0.12, which pelk connects with, does not implement it";
  // The second form uses OpenSSH's leading plus, which adds to the default list instead of
  // replacing it.
  for (std::string_view kex : {"diffie-hellman-group15-sha512", "+diffie-hellman-group17-sha512"}) {
    SCOPED_TRACE(kex);
    auto file = dir_.write("config", fmt::format("Host old\n  HostName o\n  User u\n  KexAlgorithms {}\n", kex));
    auto r = run({"check-config", "--ssh-config", file.c_str()});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 64);
    // Drops the plus for the error text. For +diffie-hellman-group17-sha512 the option line keeps
    // the plus, while the error names diffie-hellman-group17-sha512.
    const std::string_view name = kex.substr(kex.front() == '+' ? 1 : 0);
    EXPECT_EQ(out_, fmt::format("old: u@o:22\n  kexalgorithms={}\n  error: kexalgorithms {}{}\n", kex, name, lacks));
  }
}

TEST_F(HostImportTest, WhichFileIsRead) {
  // The two files define different hosts, so the output shows which one was read: import takes the
  // one under HOME, check-config the one named by PELK_SSH_CONFIG.
  dir_.write("home/.ssh/config", "Host mine\n  HostName m\n  User u\n");
  dir_.write("own_ssh_config", "Host other\n  HostName o\n  User u\n");
  ASSERT_TRUE(run({"import"}));
  EXPECT_THAT(aliases(), ElementsAre("mine"));
  ASSERT_TRUE(run({"check-config"}));
  EXPECT_EQ(out_, "other: u@o:22\n");
  // A target written as user@host:port needs no entry in the file; it is shown under the name as
  // typed.
  ASSERT_TRUE(run({"check-config", "root@10.0.0.1:2222"}));
  EXPECT_EQ(out_, "root@10.0.0.1:2222: root@10.0.0.1:2222\n");
}

// Without a file of the user's own, the error says where the command looked and how to name
// another; a file named on the command line needs no such hint.
TEST_F(HostImportTest, AMissingDefaultFilePointsToSshConfig) {
  // Takes away the path the fixture set, so check-config falls back to the file under HOME. That
  // folder exists but holds no config, so the lookup fails on the file itself.
  ScopedEnv no_config("PELK_SSH_CONFIG", nullptr);
  const std::string missing = (dir_.path() / "home" / ".ssh" / "config").string();
  struct Case {
    std::vector<std::string_view> args;
    std::string hint;
  };
  // The hint repeats the command as given, with the host name kept before the option, so web1
  // appears in the first hint and in neither of the others.
  const Case cases[] = {
      {{"check-config", "web1"}, "name the OpenSSH config to read: `pelk host check-config web1 --ssh-config FILE`"},
      {{"check-config"}, "name the OpenSSH config to read: `pelk host check-config --ssh-config FILE`"},
      {{"import"}, "name the OpenSSH config to read: `pelk host import --ssh-config FILE`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::NotFound);
    EXPECT_EQ(r.error().message, missing + ": No such file or directory");
    // value_or turns a missing hint into a plain mismatch instead of a read of an empty optional.
    EXPECT_EQ(r.error().hint.value_or(""), c.hint);
  }
}

TEST_F(HostImportTest, UnreadableFilesAndUnknownHosts) {
  // A file that is not there is NOT_FOUND for both commands.
  auto missing = (dir_.path() / "missing").string();
  for (std::string_view command : {"import", "check-config"}) {
    auto r = run({command, "--ssh-config", missing});
    ASSERT_FALSE(r) << command;
    // The path was given on the command line, so the error must carry no hint, unlike the default
    // path in the test above.
    EXPECT_EQ(r.error(), (Error{ErrorCode::NotFound, missing + ": No such file or directory", std::nullopt}))
        << command;
  }
  auto file = dir_.write("config", "Host a\n  HostName a\n");
  // The file is readable and has a host, so this NOT_FOUND is about the name zzz and not about the
  // file.
  auto r = run({"check-config", "zzz", "--ssh-config", file.c_str()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorCode::NotFound, "unknown config host 'zzz'", std::nullopt}));
  // Bytes that are not UTF-8 are read as OpenSSH reads them: a comment holds anything, and a value
  // the host would use refuses the host by its line, with nothing saved.
  auto binary = dir_.write("binary", std::string("# caf\xe9\nHost a\n  HostName \xff\n"));
  auto rejected = run({"import", "--ssh-config", binary.c_str()});
  ASSERT_TRUE(rejected) << rejected.error().message;
  EXPECT_EQ(*rejected, 64);
  EXPECT_THAT(out_, ::testing::HasSubstr("hostname: not UTF-8 text (" + binary.string() + ", line 3)"));
  EXPECT_TRUE(aliases().empty());
}

}  // namespace
}  // namespace pelk::cli::test
