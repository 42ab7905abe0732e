// `host add` and `host edit`: the order of their checks, what reaches hosts.toml and the secret
// store, the connection test after add, and the silent connection drop after edit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/protocol/host_records.h"
#include "host_fixture.h"

namespace pelk::cli::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HostAddTest : public HostCommandTest {};

TEST_F(HostAddTest, BothPasswordFlagsAreRefusedBeforeAnyOtherCheck) {
  hidden_ = [](std::string_view, bool) -> Result<std::string> { return std::string("pw"); };
  auto r = run({"add", "bad alias!", "--host", "h", "--user", "u", "--password-stdin", "--ask-password",
                "--host-key-policy", "lax", "--expires", "soon"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorCode::Usage, "use either --password-stdin or --ask-password", std::nullopt}));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_FALSE(std::filesystem::exists(data_.hosts_file_path()));
}

TEST_F(HostAddTest, APolicyErrorComesBeforeThePasswordPrompt) {
  hidden_ = [](std::string_view, bool) -> Result<std::string> { return std::string("pw"); };
  auto r = run({"add", "web", "--host", "h", "--user", "u", "--ask-password", "--host-key-policy", "lax"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid host_key_policy 'lax': use tofu or strict");
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(HostAddTest, AnExistingAliasIsReportedAfterThePasswordWasAskedAndNothingIsStored) {
  add({"web", "--host", "old.example", "--user", "u"});
  std::string before = hosts_file();
  hidden_ = [](std::string_view, bool) -> Result<std::string> { return std::string("s3cret"); };
  auto r = run({"add", "web", "--host", "new.example", "--user", "ann", "--ask-password"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(r.error().message, "host 'web' already exists");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0], (std::pair<std::string, bool>{"Password for ann@new.example: ", false}));
  EXPECT_EQ(secret("host/web/password"), std::nullopt);
  EXPECT_EQ(hosts_file(), before);
}

TEST_F(HostAddTest, APipedPasswordIsStoredUnderTheAlias) {
  hidden_ = [](std::string_view, bool) -> Result<std::string> { return std::string(" pw\t"); };
  auto r = run({"add", "web", "--host", "h.example", "--user", "ann", "--password-stdin", "--no-test"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0], (std::pair<std::string, bool>{"Password for ann@h.example: ", true}));
  EXPECT_EQ(secret("host/web/password"), " pw\t");
  EXPECT_EQ(out_, "added host web\n");
}

TEST_F(HostAddTest, AFailedPasswordReadSavesNothing) {
  hidden_ = [](std::string_view, bool) -> Result<std::string> {
    return fail(ErrorCode::Usage, "secret values must be a single line");
  };
  auto r = run({"add", "web", "--host", "h", "--user", "u", "--password-stdin", "--no-test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "secret values must be a single line");
  EXPECT_FALSE(std::filesystem::exists(data_.hosts_file_path()));
}

// The hint names the option `host add` takes for a piped password, not another command's.
TEST_F(HostAddTest, WithoutAnyWayToAskThePasswordTheDialogIsUnavailable) {
  auto r = run({"add", "web", "--host", "h", "--user", "u", "--ask-password"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorCode::Usage, "no terminal and no desktop dialog for a hidden prompt",
                              "the user runs this command in their own terminal window, or pipes the value with "
                              "--password-stdin"}));
  EXPECT_FALSE(std::filesystem::exists(data_.hosts_file_path()));
}

TEST_F(HostAddTest, ArgumentsBecomeTheSavedHost) {
  add({"web", "--host", "h.example", "--user", "ann", "-p", "2222", "--key", "keys/../id_ed25519", "--group",
       "/aws/tokyo/", "-t", "a", "-t", "b", "--note", "front end", "--compression", "no", "--legacy-algos",
       "--host-key-policy", "strict", "--expires", "2030-01-02T03:04:05Z"});
  add({"db", "--host", "d", "--user", "u", "--group", "DEFAULT"});
  auto hosts = saved();
  ASSERT_EQ(hosts.size(), 2u);
  const Host& web = hosts[1];
  EXPECT_EQ(web.port, 2222);
  EXPECT_EQ(web.key, (std::filesystem::current_path() / "id_ed25519").string());
  EXPECT_EQ(web.group, "aws/tokyo");
  EXPECT_THAT(web.tags, ElementsAre("a", "b"));
  EXPECT_EQ(web.note, "front end");
  EXPECT_EQ(web.compression, false);
  EXPECT_TRUE(web.legacy_algos);
  EXPECT_EQ(web.host_key_policy, "strict");
  EXPECT_EQ(web.expires, "2030-01-02T03:04:05+00:00");
  EXPECT_EQ(hosts[0].group, std::nullopt);
  EXPECT_EQ(hosts[0].compression, std::nullopt);
}

struct BadAdd {
  std::vector<std::string_view> args;
  ErrorCode code;
  std::string message;
  std::optional<std::string> hint;
};

void expect_refused(const BadAdd& c, const Result<int>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, c.code);
  if (!c.message.empty()) {
    EXPECT_EQ(r.error().message, c.message);
  } else if (c.code == ErrorCode::Usage) {
    EXPECT_THAT(r.error().message, ::testing::AnyOf(HasSubstr("are not allowed"), HasSubstr("invalid group")));
  }
  if (c.hint) {
    EXPECT_EQ(r.error().hint, c.hint);
  }
}

TEST_F(HostAddTest, BadValuesLeaveHostsTomlUnchanged) {
  add({"bastion", "--host", "b", "--user", "u"});
  add({"inner", "--host", "i", "--user", "u", "--jump", "bastion"});
  const std::string before = hosts_file();
  const BadAdd cases[] = {
      {{"a/b", "--host", "h", "--user", "u"}, ErrorCode::Usage,
       "invalid alias 'a/b': use letters, digits, '-', '_', '.' (max 64 chars)", std::nullopt},
      {{"web", "--host", "h\n  ProxyCommand evil", "--user", "u"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--host", "h", "--user", "u\tx"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--host", "h", "--user", "u", "--expires", "soon"}, ErrorCode::Usage,
       "invalid --expires 'soon': use a duration (4h, 7d), a date (2026-10-10) or an RFC 3339 time", std::nullopt},
      {{"web", "--host", "h", "--user", "u", "--group", "a b"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--host", "h", "--user", "u", "--jump", "bastion, web"}, ErrorCode::Usage,
       "a host cannot jump through itself", std::nullopt},
      {{"web", "--host", "h", "--user", "u", "--jump", "nowhere"}, ErrorCode::NotFound, "unknown host alias 'nowhere'",
       "add the jump host first (or use user@host[:port])"},
      {{"web", "--host", "h", "--user", "u", "--proxy-command", "nc %h\n22"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--host", "h", "--user", "u", "--proxy-command", "   "}, ErrorCode::Usage,
       "invalid proxy_command '   ': the command is blank (leave the option out to connect directly)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args{"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--no-test");
    SCOPED_TRACE(c.args[0]);
    expect_refused(c, run(args));
    EXPECT_EQ(hosts_file(), before);
    EXPECT_TRUE(out_.empty());
  }
}

TEST_F(HostAddTest, ASecondAliasForTheSameTargetIsNotedAndStillTested) {
  add({"web", "--host", "H.example", "--user", "ann"});
  auto r = run({"add", "web2", "--host", "h.EXAMPLE", "--user", "ann"});
  ASSERT_FALSE(r);  // the fixture's daemon cannot connect
  EXPECT_EQ(err_,
            "note: ann@h.EXAMPLE:22 is also saved as web; remove the stale one with `pelk host rm ALIAS`\n");
  EXPECT_THAT(request_methods(started_), ElementsAre("host_test"));
  EXPECT_THAT(aliases(), ElementsAre("web", "web2"));
}

TEST_F(HostAddTest, AFailedConnectionTestKeepsTheHostAndItsErrorCode) {
  hidden_ = [](std::string_view, bool) -> Result<std::string> { return std::string("pw"); };
  auto r = run({"add", "web", "--host", "127.0.0.1", "-p", "1", "--user", "u", "--password-stdin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorCode::Connect,
                              "host 'web' was added, but the connection test failed: connect 127.0.0.1:1: connection "
                              "refused",
                              "is the port open?"}));
  EXPECT_EQ(error_exit_code(r.error().code), 69);
  EXPECT_THAT(aliases(), ElementsAre("web"));
  EXPECT_EQ(secret("host/web/password"), "pw");
  EXPECT_TRUE(out_.empty());
}

TEST_F(HostAddTest, ASuccessfulTestPrintsItsSummaryOrTheResultRecord) {
  HostTestResult result{.host = "web", .auth = "publickey(agent)", .connect_ms = 41};
  result.host_key = "host key learned: ssh-ed25519 SHA256:abc";
  started_answer_ = [&](const Request&) -> Result<JsonValue> { return result_to_value(result); };
  auto r = run({"add", "web", "--host", "h", "--user", "u"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(out_, "added host web and connected (publickey(agent); 41ms)\nhost key learned: ssh-ed25519 SHA256:abc\n");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], (Request{req::HostTest{"web"}}));

  auto j = run({"--json", "add", "db", "--host", "d", "--user", "u"});
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(out_, result_json_text(result) + "\n");
}

TEST_F(HostAddTest, AnAnswerThatIsNoTestResultIsAnInternalError) {
  started_answer_ = [](const Request&) -> Result<JsonValue> { return JsonValue("nonsense"); };
  auto r = run({"add", "web", "--host", "h", "--user", "u"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_THAT(r.error().message, HasSubstr("unexpected response: "));
  EXPECT_THAT(aliases(), ElementsAre("web"));
}

TEST_F(HostAddTest, JsonWithoutTestPrintsTheSavedHost) {
  auto r = run({"add", "web", "--host", "h", "--user", "u", "--no-test", "--json", "-t", "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(out_, R"({"alias":"web","host":"h","port":22,"user":"u","tags":["x"]})"
                  "\n");
  EXPECT_TRUE(started_.empty());
}

class HostEditTest : public HostCommandTest {};

TEST_F(HostEditTest, ChangesTheGivenFieldsAndDropsThePooledConnection) {
  add({"web", "--host", "h", "--user", "u", "--key", "/k/id", "-t", "a", "-t", "b", "--note", "n", "--compression",
       "yes", "--group", "aws", "--expires", "2030-01-01", "--host-key-policy", "tofu"});
  auto r = run({"edit", "web", "--host", "h2", "-p", "2200", "--key-name", "deploy", "--add-tag", "c", "--add-tag",
                "c", "--rm-tag", "a", "--note", "   ", "--compression", "default", "--group", "", "--expires", "  ",
                "--host-key-policy", "", "--host-key-alias", "alias.example", "--legacy-algos"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out_, "updated host web\n");
  EXPECT_THAT(request_methods(running_), ElementsAre("host_disconnect"));
  EXPECT_TRUE(started_.empty());
  Host web = saved().at(0);
  EXPECT_EQ(web.host, "h2");
  EXPECT_EQ(web.port, 2200);
  EXPECT_EQ(web.key, std::nullopt);
  EXPECT_EQ(web.key_name, "deploy");
  EXPECT_THAT(web.tags, ElementsAre("b", "c"));
  EXPECT_EQ(web.note, std::nullopt);
  EXPECT_EQ(web.compression, std::nullopt);
  EXPECT_EQ(web.group, std::nullopt);
  EXPECT_EQ(web.expires, std::nullopt);
  EXPECT_EQ(web.host_key_policy, std::nullopt);
  EXPECT_EQ(web.host_key_alias, "alias.example");
  EXPECT_TRUE(web.legacy_algos);
}

// The daemon is asked to drop the host's pooled connection only when the edit changed what the
// connection was made with (the pool's own reuse rule); a note, tags, an encoding or an expiry date
// leave it. With no daemon running the edit still succeeds.
TEST_F(HostEditTest, OnlyChangesTheConnectionDependsOnDropIt) {
  struct Case {
    std::vector<std::string_view> edit;
    bool drops;
  } cases[] = {
      {{}, false},
      {{"--note", "rack 4"}, false},
      {{"--add-tag", "db"}, false},
      {{"--rm-tag", "a"}, false},
      {{"--expires", "2031-01-01"}, false},
      {{"--encoding", "gbk"}, false},
      {{"--note", "same again", "--add-tag", "x"}, false},
      {{"--host", "h"}, false},  // the value it already had
      {{"--user", "root"}, true},
      {{"-p", "2222"}, true},
      {{"--compression", "yes"}, true},
      {{"--group", "db"}, true},
      {{"--note", "and a port", "-p", "2222"}, true},
  };
  for (const auto& c : cases) {
    add({"web", "--host", "h", "--user", "u", "-t", "a"});
    running_.clear();
    std::vector<std::string_view> args{"edit", "web"};
    args.insert(args.end(), c.edit.begin(), c.edit.end());
    SCOPED_TRACE(joined(args));
    auto r = run(args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out_, "updated host web\n");
    if (c.drops) {
      EXPECT_THAT(request_methods(running_), ElementsAre("host_disconnect"));
      EXPECT_EQ(running_.at(0), Request{req::HostDisconnect{"web"}});
    } else {
      EXPECT_TRUE(running_.empty());
    }
    EXPECT_TRUE(started_.empty());
    ASSERT_TRUE(run({"rm", "web"}));
  }
}

// An edit without options still rewrites hosts.toml, sorted by alias.
TEST_F(HostEditTest, AnEditWithoutOptionsRewritesTheFileInAliasOrder) {
  save({sample_host("web"), sample_host("db")});
  ASSERT_TRUE(run({"edit", "web"}));
  EXPECT_THAT(aliases(), ElementsAre("db", "web"));
}

// A tag given to be added and removed in one edit ends removed; given twice, it is added once.
TEST_F(HostEditTest, ATagWithItsRemovalEndsRemoved) {
  struct Case {
    std::vector<std::string_view> edit;
    std::vector<std::string> tags;
  } cases[] = {
      {{"--add-tag", "b", "--rm-tag", "b"}, {"a"}},
      {{"--add-tag", "b", "--add-tag", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    add({"web", "--host", "h", "--user", "u", "--key-name", "deploy", "--jump", "u@j", "-t", "a"});
    std::vector<std::string_view> args{"edit", "web"};
    args.insert(args.end(), c.edit.begin(), c.edit.end());
    SCOPED_TRACE(joined(args));
    auto r = run(args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(saved().at(0).tags, c.tags);
    ASSERT_TRUE(run({"rm", "web"}));
  }
}

// A value and its removal in one edit would silently keep one of them: the edit is refused whole.
TEST_F(HostEditTest, AValueWithItsRemovalIsRefused) {
  add({"web", "--host", "h", "--user", "u", "--key-name", "deploy", "--jump", "u@j"});
  const std::string before = hosts_file();
  const std::vector<std::vector<std::string_view>> cases = {
      {"edit", "web", "--key", "id", "--no-key"},
      {"edit", "web", "--no-key", "--key-name", "other"},
      {"edit", "web", "--jump", "u@k", "--no-jump"},
  };
  for (auto args : cases) {
    args.insert(args.begin(), "host");
    auto parsed = parse(args);
    ASSERT_FALSE(parsed) << joined(args);
    EXPECT_EQ(parsed.error().exit_code(), 64) << joined(args);
    EXPECT_NE(parsed.error().text.find("cannot be used with"), std::string::npos) << parsed.error().text;
  }
  EXPECT_EQ(hosts_file(), before);
  Host web = saved().at(0);
  EXPECT_EQ(web.key_name, "deploy");
  EXPECT_EQ(web.jump, "u@j");
}

// The clearing forms: a blank note, an empty proxy command, an empty policy, alias or expiry.
TEST_F(HostEditTest, ClearingForms) {
  struct Case {
    std::vector<std::string_view> edit;
    std::function<bool(const Host&)> cleared;
  } cases[] = {
      {{"--note", "   "}, [](const Host& h) { return !h.note; }},
      {{"--proxy-command", ""}, [](const Host& h) { return !h.proxy_command; }},
      {{"--host-key-policy", ""}, [](const Host& h) { return !h.host_key_policy; }},
      {{"--host-key-alias", ""}, [](const Host& h) { return !h.host_key_alias; }},
      {{"--expires", ""}, [](const Host& h) { return !h.expires; }},
      {{"--group", "DEFAULT"}, [](const Host& h) { return !h.group; }},
      {{"--compression", "default"}, [](const Host& h) { return !h.compression; }},
      {{"--no-legacy-algos"}, [](const Host& h) { return !h.legacy_algos; }},
  };
  for (const auto& c : cases) {
    add({"web", "--host", "h", "--user", "u", "--note", "n", "--proxy-command", "nc %h %p", "--host-key-policy",
         "strict", "--expires", "2030-01-01", "--group", "aws", "--compression", "yes", "--legacy-algos"});
    ASSERT_TRUE(run({"edit", "web", "--host-key-alias", "k"}));
    std::vector<std::string_view> args{"edit", "web"};
    args.insert(args.end(), c.edit.begin(), c.edit.end());
    SCOPED_TRACE(joined(args));
    auto r = run(args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(c.cleared(saved().at(0)));
    ASSERT_TRUE(run({"rm", "web"}));
  }
}

TEST_F(HostEditTest, JsonPrintsTheEditedHost) {
  add({"web", "--host", "h", "--user", "u"});
  ASSERT_TRUE(run({"edit", "web", "--user", "root", "--json"}));
  EXPECT_EQ(out_, R"({"alias":"web","host":"h","port":22,"user":"root"})"
                  "\n");
}

TEST_F(HostEditTest, BadEditsLeaveHostsTomlUnchanged) {
  add({"bastion", "--host", "b", "--user", "u"});
  add({"web", "--host", "h", "--user", "u", "--jump", "bastion"});
  const std::string before = hosts_file();
  const BadAdd cases[] = {
      {{"bastion", "--jump", "web"}, ErrorCode::Usage, "jump host cycle: bastion -> web -> bastion", std::nullopt},
      {{"web", "--jump", "web"}, ErrorCode::Usage, "a host cannot jump through itself", std::nullopt},
      {{"web", "--host-key-policy", " "}, ErrorCode::Usage, "invalid host_key_policy ' ': use tofu or strict",
       std::nullopt},
      {{"web", "--expires", "someday"}, ErrorCode::Usage,
       "invalid --expires 'someday': use a duration (4h, 7d), a date (2026-10-10) or an RFC 3339 time", std::nullopt},
      {{"web", "--group", "a,b"}, ErrorCode::Usage, "", std::nullopt},
      {{"Web", "--user", "x"}, ErrorCode::NotFound, "unknown host alias 'Web' (did you mean web?)", std::nullopt},
      // What add refuses, edit refuses too: a line break would add lines to an exported config.
      {{"web", "--host", "h\n  ProxyCommand evil"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--user", "u\x01"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--key", "/k\n"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--host-key-alias", "a\nb"}, ErrorCode::Usage, "", std::nullopt},
      {{"web", "--proxy-command", " "}, ErrorCode::Usage,
       "invalid proxy_command ' ': the command is blank (leave the option out to connect directly)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args{"edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1]);
    expect_refused(c, run(args));
    EXPECT_EQ(hosts_file(), before);
    EXPECT_TRUE(out_.empty());
  }
  EXPECT_TRUE(running_.empty());
}

TEST_F(HostEditTest, ACycleThroughTheEditedHostUsesItsNewJump) {
  // a -> b, b -> c saved; giving c the jump a closes a -> b -> c -> a through the new value.
  add({"a", "--host", "a", "--user", "u"});
  add({"b", "--host", "b", "--user", "u", "--jump", "a"});
  add({"c", "--host", "c", "--user", "u", "--jump", "b"});
  auto r = run({"edit", "a", "--jump", "c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "jump host cycle: a -> c -> b -> a");
}

}  // namespace
}  // namespace pelk::cli::test
