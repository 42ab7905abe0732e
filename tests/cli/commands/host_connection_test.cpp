// `host test`, `host trust` and `host disconnect` against a scripted daemon client: what they send,
// what they print, and who may accept a host key.
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "host_fixture.h"

namespace pelk::cli::test {
namespace {

// An empty result covers two cases: a request of another kind, and a trust request that names no
// fingerprint. A caller that has to tell them apart checks the method name as well, as
// trust_requests does.
std::optional<std::string> trust_fingerprint(const Request& r) {
  const auto* trust = std::get_if<req::HostTrust>(&r.body);
  return trust ? trust->fingerprint : std::nullopt;
}

// Tests script the daemon through started_answer_ or running_answer_, call run(), then compare the
// recorded requests and the captured text. run() clears the text but not the recorded requests, so
// a test that runs twice and counts requests clears started_ in between.
class HostConnectionTest : public HostCommandTest {
 protected:
  // Scripts both steps of `host trust` with one handler. A request without a fingerprint is the
  // lookup and gets `trusted` false; one with a fingerprint is the recording and gets `trusted`
  // true plus the two extra fields. The presented key stays SHA256:abc whatever the request says,
  // so a comparison with the given fingerprint has to happen in the command.
  void answer_trust(std::string status) {
    // The status is captured by value because the handler runs long after this parameter is gone.
    started_answer_ = [status](const Request& r) -> Result<JsonValue> {
      const auto* trust = std::get_if<req::HostTrust>(&r.body);
      // Any other request fails, so a command that sends the wrong kind cannot pass on a plausible
      // answer.
      if (!trust) return fail(ErrorCode::Internal, "not a trust request");
      JsonValue v = JsonValue::object();
      v["host"] = trust->host;
      v["presented_fingerprint"] = "SHA256:abc";
      v["algorithm"] = "ssh-ed25519";
      v["status"] = status;
      v["trusted"] = trust->fingerprint.has_value();
      if (trust->fingerprint) {
        // Both fields are added after `trusted`; the expected JSON text in the trust table depends
        // on this order.
        v["removed_old_entries"] = 1;
        v["trusted_fingerprint"] = "SHA256:abc";
      }
      return v;
    };
  }
  std::vector<std::optional<std::string>> trust_requests() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : started_) {
      // EXPECT rather than ASSERT: a fatal gtest assertion needs a function returning void, and
      // this one returns the list.
      EXPECT_EQ(r.method_name(), "host_trust");
      out.push_back(trust_fingerprint(r));
    }
    return out;
  }
};

TEST_F(HostConnectionTest, TestPrintsTheConnection) {
  started_answer_ = [](const Request&) -> Result<JsonValue> {
    // The raw strings need the delimiter j because the text holds `(agent)"`, whose `)"` would end
    // a plain raw string early.
    return JsonValue::parse(R"j({"host":"web","ok":true,"auth":"publickey(agent)","connect_ms":42,)j"
                            R"j("facts":{"os":"linux","os_pretty":"Debian 12"},"host_key":"new host key recorded",)j"
                            R"j("banner":null})j");
  };
  auto r = run({"test", "web"});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, 0);
  // The long system name wins over `os` when both are present, the host key note gets a line of
  // its own, and the null banner prints nothing.
  EXPECT_EQ(out_, "web: ok (publickey(agent); connect 42ms) Debian 12\nnew host key recorded\n");
  ASSERT_EQ(started_.size(), 1u);
  // The request arrives through connect_or_start, so `host test` may bring the daemon up; the
  // other channel stays unused.
  EXPECT_EQ(started_[0], (Request{req::HostTest{"web"}}));
  EXPECT_TRUE(running_.empty());

  r = run({"test", "web", "--json"});
  ASSERT_TRUE(r) << message(r);
  // JSON output keeps the daemon's fields in their order but drops the null `banner`.
  EXPECT_EQ(out_, R"j({"host":"web","ok":true,"auth":"publickey(agent)","connect_ms":42,)j"
                  R"j("facts":{"os":"linux","os_pretty":"Debian 12"},"host_key":"new host key recorded"})j"
                  "\n");

  // Nothing learned yet: the line ends at ")" and no note line follows.
  started_answer_ = [](const Request&) -> Result<JsonValue> {
    // With no `os_pretty` the line falls back to `os`, here freebsd.
    return JsonValue::parse(R"j({"host":"web","ok":true,"auth":"password","connect_ms":7,"facts":{"os":"freebsd"}})j");
  };
  ASSERT_TRUE(run({"test", "web"}));
  EXPECT_EQ(out_, "web: ok (password; connect 7ms) freebsd\n");
  started_answer_ = [](const Request&) -> Result<JsonValue> {
    return JsonValue::parse(R"j({"host":"web","ok":true,"auth":"password","connect_ms":7,"facts":{}})j");
  };
  ASSERT_TRUE(run({"test", "web"}));
  EXPECT_EQ(out_, "web: ok (password; connect 7ms)\n");
}

TEST_F(HostConnectionTest, TestFailuresKeepTheirCode) {
  // Each pair is a daemon answer and the error the command must return. A failure passes through
  // with its code, message and hint, and one without a hint gains none. An answer lacking `ok`
  // becomes an Internal error instead of being printed as a result.
  const std::pair<Result<JsonValue>, Error> cases[] = {
      {fail(ErrorCode::Connect, "connect 10.0.0.5:22: connection refused", "is sshd running?"),
       Error{ErrorCode::Connect, "connect 10.0.0.5:22: connection refused", "is sshd running?"}},
      {fail(ErrorCode::HostKeyMismatch, "host key changed"), Error{ErrorCode::HostKeyMismatch, "host key changed", {}}},
      {JsonValue::parse(R"j({"host":"web"})j"),
       Error{ErrorCode::Internal, "unexpected response: missing field `ok`", std::nullopt}},
  };
  for (const auto& [answer, error] : cases) {
    started_answer_ = [answer](const Request&) { return answer; };
    auto r = run({"test", "web"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    // A failure leaves standard output empty; the error travels in the result alone.
    EXPECT_EQ(out_, "");
  }
}

TEST_F(HostConnectionTest, DisconnectAsksOnlyARunningDaemonAndSaysWhenThereIsNone) {
  // No answer is scripted yet, so the fixture's default applies: running_answer_ fails with the
  // Daemon code.
  auto r = run({"disconnect", "web"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Daemon);
  EXPECT_EQ(r.error().message, "no daemon running");
  EXPECT_EQ(out_, "");
  // An empty started_ shows that disconnecting did not go through the channel that may start a
  // daemon.
  EXPECT_TRUE(started_.empty());
  ASSERT_EQ(running_.size(), 1u);
  EXPECT_EQ(running_[0], (Request{req::HostDisconnect{"web"}}));

  // Each row is the daemon's answer, whether --json is given, and the expected output. Text output
  // ignores the answer's content, so a null reads the same as a count of 2; JSON output prints the
  // answer as it came, null included.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {R"j({"dropped":2})j", false, "web: disconnected\n"},
      {R"j({"dropped":2})j", true, "{\"dropped\":2}\n"},
      {"null", true, "null\n"},
      {"null", false, "web: disconnected\n"},
  };
  for (const auto& [answer, json, out] : cases) {
    running_answer_ = [answer](const Request&) -> Result<JsonValue> { return JsonValue::parse(answer); };
    std::vector<std::string_view> args{"disconnect", "web"};
    if (json) args.push_back("--json");
    r = run(args);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(out_, out);
  }
}

// The defaults describe nobody at the console: an unknown key, no terminal, no dialog and no
// standing permission. A case names what differs. Designated initializers must follow declaration
// order, so moving a field here means reordering the table below.
struct TrustCase {
  const char* what;
  std::vector<std::string_view> args;
  std::string status = "unknown";
  // Reaches the command through the context's allow_trust; the test does not set the environment
  // variable itself.
  bool allow_trust = false;
  bool stdin_tty = false;
  bool stderr_tty = false;
  // Without a value the context gets no dialog callback at all, while Unavailable is a callback
  // that reports it could not ask. Both must end in the same error.
  std::optional<TrustAnswer> dialog;
  std::string answer;
  // What happened: the exit code or the error, the fingerprints sent, the output.
  std::optional<Error> error;
  // One entry for each request, in order. An empty entry is the lookup, so {none, "SHA256:abc"}
  // means the key was looked up and then recorded, and {none} alone means nothing was recorded.
  std::vector<std::optional<std::string>> sent;
  std::string out;
  std::string err;
};

// The command first asks which key the host presents, and sends a second request with a
// fingerprint once someone has agreed. With --fingerprint, agreement comes from allow_trust, a
// terminal on standard input, or Yes in the dialog. Without it, a key already known ends the run;
// otherwise a question is asked if standard error is a terminal and either standard input is one
// or allow_trust is set.
TEST_F(HostConnectionTest, TrustRecordsOnlyWhatAPersonConfirmed) {
  const auto none = std::optional<std::string>();
  const std::string recorded = "web: trusted ssh-ed25519 host key SHA256:abc (was: unknown)\n";
  const std::string question =
      "web presents ssh-ed25519 key SHA256:abc (unknown).\nVerified with the server's owner? Trust it [y/N]: ";
  // This is ordinary output with exit code 0, not an error: the command reports the key and how to
  // go on.
  const std::string not_trusted =
      "web presents ssh-ed25519 key SHA256:abc (unknown); NOT trusted.\n"
      "hint: after the user verified it with the server's owner: `pelk host trust web --fingerprint SHA256:abc` "
      "(the user confirms in a dialog)\n";
  const Error no_one{ErrorCode::Usage, "no terminal and no desktop dialog to confirm",
                     "the user runs `pelk host trust web --fingerprint SHA256:abc` in their own terminal window"};
  // The comparison is exact in letter case, so sha256:abc does not match SHA256:abc. The case
  // using it also has a terminal, allow_trust and a willing dialog, which shows that none of them
  // overrides a mismatch.
  const Error mismatch{ErrorCode::HostKeyMismatch,
                       "web presents ssh-ed25519 key SHA256:abc, not the given sha256:abc; nothing recorded",
                       "never trust a key the user did not verify; ask the user"};
  const Error declined{ErrorCode::Usage, "the user declined in the dialog; nothing recorded", std::nullopt};
  const Error refused{ErrorCode::Usage, "not trusted", std::nullopt};

  // Blanks around a given fingerprint do not spoil the match, yet the recording request carries
  // the text as typed, tab included. For the terminal question, y, Y and " yes\r" count as
  // agreement; YES and an empty line do not.
  const TrustCase cases[] = {
      // An agent with the right fingerprint, no terminal and no desktop.
      {.what = "agent, no dialog", .args = {"--fingerprint", "SHA256:abc"}, .error = no_one, .sent = {none}},
      {.what = "agent, dialog unavailable", .args = {"--fingerprint", "SHA256:abc"},
       .dialog = TrustAnswer::Unavailable, .error = no_one, .sent = {none}},
      {.what = "agent, user says yes in the dialog", .args = {"--fingerprint", "SHA256:abc"},
       .dialog = TrustAnswer::Yes, .sent = {none, "SHA256:abc"}, .out = recorded},
      {.what = "agent, user says no in the dialog", .args = {"--fingerprint", "SHA256:abc"},
       .dialog = TrustAnswer::No, .error = declined, .sent = {none}},
      {.what = "PELK_ALLOW_TRUST, blanks around the fingerprint", .args = {"--fingerprint", " SHA256:abc\t"},
       .allow_trust = true, .sent = {none, " SHA256:abc\t"}, .out = recorded},
      {.what = "a person in a terminal", .args = {"--fingerprint", "SHA256:abc"}, .stdin_tty = true,
       .sent = {none, "SHA256:abc"}, .out = recorded},
      {.what = "letter case differs: refused before anything else", .args = {"--fingerprint", "sha256:abc"},
       .status = "known", .allow_trust = true, .stdin_tty = true, .dialog = TrustAnswer::Yes, .error = mismatch,
       .sent = {none}},
      {.what = "already trusted, recorded again on request", .args = {"--fingerprint", "SHA256:abc"},
       .status = "known", .allow_trust = true, .sent = {none, "SHA256:abc"},
       .out = "web: trusted ssh-ed25519 host key SHA256:abc (was: known)\n"},
      {.what = "already trusted", .args = {}, .status = "known", .stdin_tty = true, .stderr_tty = true,
       .sent = {none}, .out = "web: ssh-ed25519 key SHA256:abc is already trusted\n"},
      {.what = "terminal question answered y", .args = {}, .stdin_tty = true, .stderr_tty = true, .answer = "y",
       .sent = {none, "SHA256:abc"}, .out = recorded, .err = question},
      {.what = "terminal question answered yes", .args = {}, .stdin_tty = true, .stderr_tty = true,
       .answer = " yes\r", .sent = {none, "SHA256:abc"}, .out = recorded, .err = question},
      {.what = "terminal question answered Y, asked because of PELK_ALLOW_TRUST", .args = {}, .allow_trust = true,
       .stderr_tty = true, .answer = "Y", .sent = {none, "SHA256:abc"}, .out = recorded, .err = question},
      {.what = "terminal question answered YES", .args = {}, .stdin_tty = true, .stderr_tty = true, .answer = "YES",
       .error = refused, .sent = {none}, .err = question},
      {.what = "terminal question answered with an empty line", .args = {}, .stdin_tty = true, .stderr_tty = true,
       .error = refused, .sent = {none}, .err = question},
      {.what = "standard error redirected: no question", .args = {}, .stdin_tty = true, .answer = "y",
       .sent = {none}, .out = not_trusted},
      {.what = "nobody to ask", .args = {}, .dialog = TrustAnswer::Yes, .sent = {none}, .out = not_trusted},
      {.what = "nobody to ask, JSON", .args = {"--json"}, .sent = {none},
       .out = R"j({"host":"web","presented_fingerprint":"SHA256:abc","algorithm":"ssh-ed25519","status":"unknown",)j"
              R"j("trusted":false})j" "\n"},
      {.what = "recorded, JSON", .args = {"--json", "--fingerprint", "SHA256:abc"}, .allow_trust = true,
       .sent = {none, "SHA256:abc"},
       .out = R"j({"host":"web","presented_fingerprint":"SHA256:abc","algorithm":"ssh-ed25519","status":"unknown",)j"
              R"j("trusted":true,"removed_old_entries":1,"trusted_fingerprint":"SHA256:abc"})j" "\n"},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.what);
    answer_trust(c.status);
    // run() leaves recorded requests in place, so without this the previous case's requests would
    // be compared as this one's.
    started_.clear();
    // Console settings must be in place before run(), which builds the context from them;
    // allow_trust_ and the presence of a dialog are fixed at that moment.
    allow_trust_ = c.allow_trust;
    stdin_tty_ = c.stdin_tty;
    stderr_tty_ = c.stderr_tty;
    dialog_ = c.dialog;
    dialog_questions_.clear();
    answer_line_ = c.answer;
    std::vector<std::string_view> args{"trust", "web"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << message(r);
      EXPECT_EQ(*r, 0);
    }
    // Comparing the whole sequence catches a recording request sent after a refusal, which the
    // error check alone would miss.
    EXPECT_EQ(trust_requests(), c.sent);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
  }
}

TEST_F(HostConnectionTest, TrustDialogQuestion) {
  // The status is free text from the daemon and must reach the dialog unchanged, path and line
  // number included.
  answer_trust("changed (recorded key differs: /k:3)");
  // No still records the question. The dialog is reached because the fixture starts with no
  // terminal and allow_trust_ false.
  dialog_ = TrustAnswer::No;
  auto r = run({"trust", "web", "--fingerprint", "SHA256:abc"});
  ASSERT_FALSE(r);
  ASSERT_EQ(dialog_questions_.size(), 1u);
  EXPECT_EQ(dialog_questions_[0],
            "Trust the SSH host key of 'web'?\n\nssh-ed25519 SHA256:abc\nstatus: changed (recorded key differs: /k:3)"
            "\n\nYes only if the server's owner confirmed this fingerprint. An unexpected change can mean a "
            "man-in-the-middle attack.");
}

TEST_F(HostConnectionTest, TrustFailures) {
  // The first request fails: nothing else happens.
  started_answer_ = [](const Request&) -> Result<JsonValue> { return fail(ErrorCode::NotFound, "unknown host alias 'web'"); };
  auto r = run({"trust", "web", "--fingerprint", "SHA256:abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);

  // The daemon refuses to record (a revoked key).
  started_answer_ = [](const Request& req) -> Result<JsonValue> {
    // The presence of a fingerprint tells the two steps apart: the lookup succeeds with the line
    // below, and the recording is refused here.
    if (trust_fingerprint(req)) return fail(ErrorCode::HostKeyMismatch, "web: key SHA256:abc is revoked (revoked (/k:1))");
    return JsonValue::parse(R"j({"presented_fingerprint":"SHA256:abc","algorithm":"ssh-rsa","status":"revoked (/k:1)"})j");
  };
  // Supplies the agreement without a terminal, so the run gets as far as the second request.
  allow_trust_ = true;
  r = run({"trust", "web", "--fingerprint", "SHA256:abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "web: key SHA256:abc is revoked (revoked (/k:1))");
  EXPECT_EQ(out_, "");

  // The answer cannot be read.
  answer_trust("unknown");
  allow_trust_ = false;
  // Both ends must be terminals for the question to be asked, and allow_trust_ is off again so
  // that it cannot stand in for standard input.
  stdin_tty_ = stderr_tty_ = true;
  answer_line_ = fail(ErrorCode::Io, "Input/output error");
  started_.clear();
  r = run({"trust", "web"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorCode::Io, "Input/output error", std::nullopt}));
  // The lookup is the single request: a failed read does not count as agreement.
  EXPECT_EQ(started_.size(), 1u);
}

}  // namespace
}  // namespace pelk::cli::test
