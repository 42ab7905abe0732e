// `host set-password`: which secret the flags name, where the value comes from, and the answers.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace pelk::cli::test {
namespace {

using ::testing::ElementsAre;

// Saves the host "web" before each test and answers each request for a hidden value with "v@lue".
// Tests about a refused or impossible prompt put something else in hidden_.
class HostPasswordTest : public HostCommandTest {
 protected:
  void SetUp() override {
    add({"web", "--host", "h.example", "--user", "ann"});
    hidden_ = [](std::string_view, bool) -> Result<std::string> { return std::string("v@lue"); };
  }
};

TEST_F(HostPasswordTest, TheFlagsChooseTheSecret) {
  struct Case {
    std::vector<std::string_view> flags;
    std::string name;
    std::string prompt;
    std::string text;
  };
  // The last row differs from the second only in --stdin, which changes neither the secret's name
  // nor the prompt text, just where the value is read from.
  const Case cases[] = {
      {{}, "host/web/password", "password for ann@h.example: ", "password for web stored in the file secret store\n"},
      {{"--sudo"}, "host/web/sudo", "sudo password for ann@h.example: ",
       "sudo password for web stored in the file secret store\n"},
      {{"--passphrase"}, "host/web/passphrase", "key passphrase for ann@h.example: ",
       "key passphrase for web stored in the file secret store\n"},
      {{"--sudo", "--stdin"}, "host/web/sudo", "sudo password for ann@h.example: ",
       "sudo password for web stored in the file secret store\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records grow from run to run; without clearing them the checks for exactly one prompt
    // and one request would fail from the second case on.
    prompts_.clear();
    running_.clear();
    std::vector<std::string_view> args{"set-password", "web"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out_, c.text);
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(prompts_[0].first, c.prompt);
    // The second member says whether the value is to come from standard input, so it is true for
    // the last row alone.
    EXPECT_EQ(prompts_[0].second, std::find(c.flags.begin(), c.flags.end(), "--stdin") != c.flags.end());
    EXPECT_EQ(secret(c.name), "v@lue");
    // Storing a secret is followed by exactly one request, which drops the host's open connection.
    EXPECT_THAT(request_methods(running_), ElementsAre("host_disconnect"));
  }
  ASSERT_TRUE(run({"set-password", "web", "--json"}));
  EXPECT_EQ(out_, "{\"stored\":\"password\",\"host\":\"web\"}\n");
  // The parser keeps the two apart; given both, sudo wins.
  HostCmd both{HostCmd::SetPassword{.alias = "web", .sudo = true, .passphrase = true}};
  // This call bypasses run(), so the JSON answer from above would otherwise still stand in front
  // of the new text.
  out_.clear();
  ASSERT_TRUE(run_host_command(both, context(false)));
  EXPECT_EQ(out_, "sudo password for web stored in the file secret store\n");
}

TEST_F(HostPasswordTest, ClearSaysWhetherAValueWasStored) {
  // With --clear no value is needed, so --stdin reads nothing. Clearing a secret that does not
  // exist succeeds and says so.
  ASSERT_TRUE(run({"set-password", "web", "--clear", "--stdin"}));
  EXPECT_EQ(out_, "password for web was not stored\n");
  // Stores a value so that the next line has something to clear; this is the one prompt and the
  // one disconnect counted at the end.
  ASSERT_TRUE(run({"set-password", "web", "--sudo", "--json"}));
  ASSERT_TRUE(run({"set-password", "web", "--sudo", "--clear", "--json"}));
  EXPECT_EQ(out_, "{\"cleared\":true}\n");
  EXPECT_EQ(secret("host/web/sudo"), std::nullopt);
  ASSERT_TRUE(run({"set-password", "web", "--passphrase", "--clear"}));
  EXPECT_EQ(out_, "key passphrase for web was not stored\n");
  EXPECT_EQ(prompts_.size(), 1u);   // only the store asked
  EXPECT_EQ(running_.size(), 1u);   // and only it dropped the connection
}

TEST_F(HostPasswordTest, ARefusedValueStoresNothing) {
  // An earlier value makes it visible that a refused one neither overwrites nor deletes what is
  // stored.
  store_secret("host/web/password", "old");
  hidden_ = [](std::string_view, bool) -> Result<std::string> {
    return fail(ErrorCode::Usage, "secret values must be a single line");
  };
  auto r = run({"set-password", "web", "--stdin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "secret values must be a single line");
  EXPECT_EQ(secret("host/web/password"), "old");
  // The connection is dropped only after a value was stored, so a refusal leaves it open.
  EXPECT_TRUE(running_.empty());
  EXPECT_TRUE(out_.empty());
}

TEST_F(HostPasswordTest, WithoutTerminalOrDialogTheUserIsToldHowToPipeIt) {
  // An empty function stands for having no way to ask, neither a terminal nor a dialog.
  hidden_ = nullptr;
  auto r = run({"set-password", "web"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().hint, "the user runs this command in their own terminal window, or pipes the value with --stdin");
  // Exit code 64 is the one for usage errors.
  EXPECT_EQ(error_exit_code(r.error().code), 64);
}

TEST_F(HostPasswordTest, AnUnknownNameFailsBeforeAnythingIsAsked) {
  auto r = run({"set-password", "nosuch"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  // The name is resolved first, so nobody types a secret for a host that turns out not to exist.
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(HostPasswordTest, AnUnsavedTargetIsRefusedForItsLoginsNeverReadIt) {
  // Makes "cfg" resolvable through an ssh config without saving it. The refusal below thus depends
  // on the host not being saved, not on the name being unknown.
  std::ofstream(dir_.path() / "own_ssh_config") << "Host cfg\n  HostName c.example\n  User carl\n";
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"set-password", "root@10.1.1.1"},
       "'root@10.1.1.1' is not a saved host, so a password stored for it would never be used"},
      {{"set-password", "cfg", "--sudo", "--stdin"}, "'cfg' is not a saved host, so a sudo password stored for it would "
                                                     "never be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Usage);
    EXPECT_EQ(r.error().message, c.message);
    // Only the fixed start of the suggested command is checked, as what follows --host depends on
    // the target. The message also shows the hint, so the hint must be set.
    EXPECT_NE(r.error().hint->find("`pelk host add NAME --host "), std::string::npos) << *r.error().hint;
  }
  // Checked once after the loop: neither case may have asked for a value or touched a connection.
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(running_.empty());
  EXPECT_EQ(secret("host/root@10.1.1.1/password"), std::nullopt);
  EXPECT_EQ(secret("host/cfg/sudo"), std::nullopt);
  // A value stored under such a name before can still be cleared.
  store_secret("host/cfg/password", "old");
  ASSERT_TRUE(run({"set-password", "cfg", "--clear"}));
  EXPECT_EQ(out_, "password for cfg removed\n");
}

}  // namespace
}  // namespace pelk::cli::test
