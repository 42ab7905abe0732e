// Which stored secret the engine reads for what, the placeholders of request texts, the sudo
// decision and a session's starting secrets; a missing secret names the command that stores it.
#include "engine/credentials.h"

#include <gtest/gtest.h>

#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::FakeCredentialStore;
using test::ScopedEnv;

// Gives each test an empty secret store backed by a fake keyring. The store reads through the
// fixture's own keyring object, so a fault set on the keyring shows up in the next read of the
// store. Members are destroyed in reverse order, so the store goes before the keyring and the
// folder it was opened on.
class CredentialsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works on a store that was
  // not opened.
  void SetUp() override {
    auto opened = open_secret_store(DataDir{tmp.path()}, keyring);
    ASSERT_TRUE(opened);
    store = *opened;
  }
  // Takes the full key: "host/<alias>/password", "host/<alias>/sudo" or "user/<name>". The
  // assertion leaves only this helper, so after a failed put the test itself goes on.
  void put(const std::string& name, const std::string& value) { ASSERT_TRUE(put_secret(store, name, value)); }
  // The alias selects the stored secrets and the user decides about sudo; the address is only
  // filler, as nothing here connects.
  static Host host(const std::string& alias, const std::string& user) {
    Host h;
    h.alias = alias;
    h.host = "10.0.0.1";
    h.user = user;
    return h;
  }

  // Declared first, so the variable is set before the other members are built and before SetUp
  // opens the store.
  ScopedEnv backend{"PELK_SECRET_BACKEND", "keyring"};
  test::TempDir tmp;
  FakeCredentialStore keyring;
  SecretStore store;
};

TEST_F(CredentialsTest, UserSecretsAndTheSudoFallback) {
  put("user/api", "tok");
  EXPECT_EQ(*resolve_user_secret(store, "api"), "tok");
  auto missing = resolve_user_secret(store, "db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "secret 'db' is not stored");
  EXPECT_EQ(missing.error().hint, "ask the user to run `pelk secret set db` (the value is never shown to you)");

  // Nothing stored is a success that holds nullopt, not an error. The sudo password is looked up
  // first and the login password stands in for it, so the answer changes from nullopt to "login"
  // to "sudo-pw" as the two are stored.
  EXPECT_EQ(*resolve_sudo_secret(store, "web"), std::nullopt);
  put("host/web/password", "login");
  EXPECT_EQ(*resolve_sudo_secret(store, "web"), "login");
  put("host/web/sudo", "sudo-pw");
  EXPECT_EQ(*resolve_sudo_secret(store, "web"), "sudo-pw");

  // A failing store must come back as an error. Treated as "nothing stored", it would quietly pass
  // for a host without a password.
  keyring.fail_next("store locked");
  auto broken = resolve_sudo_secret(store, "web");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("store locked"), std::string::npos);
}

TEST_F(CredentialsTest, SudoIsDecidedByTheFlagAndTheUser) {
  put("host/web/password", "login");
  struct Case {
    const char* user;
    bool asked;
    bool sudo;
    std::optional<std::string> password;
  };
  // Sudo is used when it was asked for and the user is not exactly "root". The comparison respects
  // case, so "Root" still gets sudo, and so does an empty user. The password is the login one, by
  // the fallback.
  const Case cases[] = {
      {"deploy", true, true, "login"},
      {"deploy", false, false, std::nullopt},
      {"root", true, false, std::nullopt},
      {"Root", true, true, "login"},
      {"", true, true, "login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // A decision that needs no secret reads none: a store fault would show otherwise.
    if (!c.sudo) keyring.fail_next("must not be read");
    auto decision = resolve_sudo_password(store, host("web", c.user), c.asked);
    ASSERT_TRUE(decision) << decision.error().message;
    EXPECT_EQ(decision->sudo, c.sudo);
    EXPECT_EQ(decision->password, c.password);
    // Without this read the fault would still be armed in the next case: "root" leaves it unused
    // and "Root" does read a password.
    if (!c.sudo) (void)get_secret(store, "user/x");  // uses up the fault
  }
}

TEST_F(CredentialsTest, PlaceholdersAreExpandedAndRemembered) {
  put("host/web/password", "pw1");
  put("user/tok", "t0k");
  put("user/", "empty-name");
  struct Case {
    std::string text;
    std::string expanded;
    std::vector<std::string> used;
  };
  // Names are matched by exact case and need their closing brace; whatever does not match stays in
  // the text as it was, without an error. An empty name in {secret:} is looked up like any other,
  // under the key "user/".
  const Case cases[] = {
      {"{password}\n", "pw1\n", {"pw1"}},
      {"a {password} b {password}", "a pw1 b pw1", {"pw1", "pw1"}},
      {"{sudo_password}", "pw1", {"pw1"}},  // falls back to the login password
      {"x={secret:tok};", "x=t0k;", {"t0k"}},
      {"{secret:}", "empty-name", {"empty-name"}},
      {"{PASSWORD} {pass} {sudo} {other}", "{PASSWORD} {pass} {sudo} {other}", {}},
      {"} {password", "} {password", {}},
      {"keep {password} and {open", "keep pw1 and {open", {"pw1"}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> used;
    auto out = expand_secret_placeholders(store, "web", c.text, used);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.expanded);
    // One entry for each placeholder replaced, in the order of the text and with repeats kept: two
    // {password} give pw1 twice.
    EXPECT_EQ(used, c.used);
  }
}

// A missing host password is a Secret error and a missing user secret is NotFound, so callers can
// tell them apart by code. The {sudo_password} case fails only because the login password is
// missing as well.
TEST_F(CredentialsTest, AMissingPlaceholderValueNamesTheCommandThatStoresIt) {
  struct Case {
    const char* text;
    ErrorCode code;
    const char* message;
    const char* hint;
  };
  const Case cases[] = {
      {"{password}", ErrorCode::Secret, "no password stored for 'db'", "ask the user to run `pelk host set-password db`"},
      {"{sudo_password}", ErrorCode::Secret, "no sudo password stored for 'db'",
       "ask the user to run `pelk host set-password db --sudo`"},
      {"{secret:nope}", ErrorCode::NotFound, "secret 'nope' is not stored",
       "ask the user to run `pelk secret set nope` (the value is never shown to you)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> used;
    // The text before the placeholder shows that one missing value fails the whole expansion; no
    // partly expanded text is returned.
    auto out = expand_secret_placeholders(store, "db", std::string("before ") + c.text, used);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(out.error().hint, c.hint);
    EXPECT_TRUE(used.empty());
  }
}

TEST_F(CredentialsTest, SessionAutofill) {
  put("host/web/password", "login");
  put("host/web/sudo", "sudo-pw");
  put("user/tok", "t0k");
  const std::vector<ResponderRule> configured{{"Password:", "{password}", true}};
  OpenParams params;
  params.responders = {{"token\\?", "{secret:tok}", false}, {"continue\\?", "yes", true}};

  auto filled = resolve_session_autofill(store, configured, host("web", "deploy"), params);
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(filled->sudo_password, "sudo-pw");
  // The sudo answer comes first, then the login password, then what the rules' placeholders used:
  // "login" from the configured rule and "t0k" from the request's. Repeats are kept, and the plain
  // reply "yes" adds nothing.
  EXPECT_EQ(filled->known_secrets, (std::vector<std::string>{"sudo-pw", "login", "login", "t0k"}));
  // The configured rule comes before the two of the request, each group in its own order.
  ASSERT_EQ(filled->responders.size(), 3u);
  EXPECT_EQ(filled->responders[0].reply_text, "login");
  EXPECT_EQ(filled->responders[1].reply_text, "t0k");
  // The rule is carried unchanged, its reply still "{secret:tok}"; the expanded text is held
  // beside it in reply_text.
  EXPECT_EQ(filled->responders[1].rule, params.responders[0]);
  EXPECT_EQ(filled->responders[2].reply_text, "yes");

  // no_autofill drops only the sudo answer; root never gets one. The stored sudo password is still
  // masked in both: a command may print a file that holds it.
  params.no_autofill = true;
  auto manual = resolve_session_autofill(store, configured, host("web", "deploy"), params);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->sudo_password, std::nullopt);
  EXPECT_EQ(manual->known_secrets, (std::vector<std::string>{"login", "sudo-pw", "login", "t0k"}));
  // Reset so that the next case shows the effect of the root user alone. It passes no configured
  // rules, which is why "login" appears once there and not twice.
  params.no_autofill = false;
  auto root = resolve_session_autofill(store, {}, host("web", "root"), params);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->sudo_password, std::nullopt);
  EXPECT_EQ(root->known_secrets, (std::vector<std::string>{"login", "sudo-pw", "t0k"}));

  // One rule that cannot be filled fails the whole call; it is not dropped while the others go on.
  params.responders = {{"x", "{secret:missing}", true}};
  auto failed = resolve_session_autofill(store, configured, host("web", "deploy"), params);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::NotFound);
}

// nullopt means the login shell is kept. The flag only chooses between bash and sh as the
// replacement, so it makes no difference for a shell that is kept, such as dash. Names match with
// or without a folder and by exact case: "Fish" is kept, and so is an empty shell.
TEST(LoginShellCommand, OnlyShellsThatAreNotPosixAreReplaced) {
  struct Case {
    const char* shell;
    bool bash;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"/usr/bin/fish", true, "bash -l"}, {"/usr/bin/fish", false, "sh -l"}, {"pwsh", true, "bash -l"},
      {"/bin/csh", false, "sh -l"},       {"/bin/bash", true, std::nullopt}, {"/bin/zsh", true, std::nullopt},
      {"/bin/dash", false, std::nullopt}, {"/bin/sh", true, std::nullopt},   {"/usr/bin/Fish", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    EXPECT_EQ(login_shell_command(c.shell, c.bash), c.command);
  }
}

}  // namespace
}  // namespace pelk
