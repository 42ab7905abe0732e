// Sequences that met races in interactive sessions, repeated round after round in one session against
// a real server: automatic answers given once per prompt and never at the shell, a password filled in
// automatically is not a prompt waiting, text typed without Enter is cleared before a run, a send
// right after a run shows the prompt it brought, and the log holds what was typed.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/openssh_word.h"
#include "support/test_user.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 10;

Json parse(const ProcessResult& r) {
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out << r.err;
  return j.is_object() ? j : Json::object();
}

std::size_t events_with(const Json& obs, const std::string& text) {
  std::size_t n = 0;
  if (!obs.contains("events")) return 0;
  for (const auto& e : obs["events"]) n += e.get<std::string>().find(text) != std::string::npos;
  return n;
}

// What the shell remembers of the lines it read (a secret typed there would be in it, masked).
std::string shell_history(RemotePelk& p, const std::string& session) {
  auto r = parse(p.run({"--json", "session", "run", session, "--", "history"}));
  EXPECT_EQ(r.value("exit_code", -1), 0) << r.dump();
  return r.value("output", "");
}

// A responder answers the prompt a run's command prints, once. The shell echoes the typed line (the
// prompt's text is in it) before it runs it; answered there, the reply goes ahead of the prompt and the
// prompt is answered again, so the second reply runs at the shell (a secret lands in its history).
// After the plain rounds, a DEBUG trap makes the shell pause between echoing a line and running it, so
// the echo always arrives on its own. Last, `history` prints the rounds' lines, prompt text and all,
// one line per block: printed lines are no prompt.
TEST(SessionRounds, AResponderAnswersEachPromptOnceAndNeverAtTheShell) {
  struct Case {
    std::string name;
    std::string respond;
    std::string command;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"a plain reply", "Name\\?=>bob", "read -p 'Name? ' a; echo a=$a", "Name? bob\na=bob\n"},
      {"a stored secret", "assword:=>{secret:dbpw}", "read -s -p 'Password: ' p; echo; echo n=${#p}",
       "Password:\nn=13\n"},
  };
  RemotePelk p;
  ASSERT_EQ(p.run({"secret", "set", "dbpw", "--stdin"}, "db-Pass-w0rd!\n").exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(p.run({"session", "open", "web", "--name", "rd", "--respond", c.respond}).exit_code, 0);
    ASSERT_EQ(p.run({"session", "run", "rd", "--", "unset HISTFILE; history -c"}).exit_code, 0);
    for (int round = 0; round < kRounds + 5; ++round) {
      SCOPED_TRACE(round);
      if (round == kRounds) {
        ASSERT_EQ(p.run({"session", "run", "rd", "--", "trap 'sleep 0.2' DEBUG"}).exit_code, 0);
      }
      auto r = parse(p.run({"--json", "session", "run", "rd", "--timeout", "60s", "--", c.command}));
      EXPECT_EQ(r.value("exit_code", -1), 0) << r.dump();
      EXPECT_EQ(r.value("output", ""), c.output) << r.dump();
      EXPECT_EQ(events_with(r, "auto-responded"), 1u) << r.dump();
    }
    auto untrapped = parse(p.run({"--json", "session", "run", "rd", "--", "trap - DEBUG"}));
    EXPECT_EQ(events_with(untrapped, "auto-responded"), 0u) << untrapped.dump();
    std::string history = shell_history(p, "rd");
    EXPECT_FALSE(std::regex_search(history, std::regex(R"((^|\n)\s*\d+\s+bob\s*(\n|$))"))) << history;
    EXPECT_EQ(history.find("******"), std::string::npos) << history;
    auto log = p.run({"session", "log", "rd"});
    EXPECT_EQ(log.out.find("command not found"), std::string::npos) << log.out;
    EXPECT_EQ(p.run({"session", "close", "rd"}).exit_code, 0);
  }
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A rule whose pattern matches everything answers a program's prompt, and what its own answer brings
// never fires it again: the answer typed at a shell's prompt runs as a command and brings the same
// prompt back, answered again without end. The login shell's prompt before its hook reports and that of
// a shell started inside the session (it has no hook) are never answered; a shell's prompt that reads
// as nothing known is answered once. A prompt a program asks twice is answered twice. Each step waits
// for the output to settle, so an answer the session would type has been typed before the next looks.
TEST(SessionRounds, AResponderNeverAnswersWhatItsOwnAnswerBrings) {
  RemotePelk p;
  std::size_t answered = 0;
  auto observe = [&](const ProcessResult& r) {
    auto j = parse(r);
    answered += events_with(j, "auto-responded");
    return j;
  };
  auto opened = observe(p.run({"--json", "session", "open", "web", "--name", "any", "--respond", ".=>hi"}));
  ASSERT_EQ(opened.value("session", ""), "any") << opened.dump();
  EXPECT_EQ(answered, 0u) << "the login shell's prompt was answered";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    answered = 0;
    // An inner shell: its prompt is the shell's own, though no hook reports it.
    auto inner = observe(p.run({"--json", "session", "send", "any", "bash --norc", "--enter", "--stable", "1s",
                                "--timeout", "60s"}));
    EXPECT_NE(inner.value("current_line", "").find("bash-"), std::string::npos) << inner.dump();
    observe(p.run({"--json", "session", "send", "any", "exit", "--enter", "--stable", "1s", "--timeout", "60s"}));
    EXPECT_EQ(answered, 0u) << "the inner shell's prompt was answered";
    // One whose prompt reads as nothing known is answered, once: its reply and its prompt again are
    // what that answer brought.
    auto odd = observe(p.run({"--json", "session", "send", "any", "PS1='inner> ' bash --norc", "--enter", "--stable",
                              "1s", "--timeout", "60s"}));
    EXPECT_EQ(odd.value("current_line", ""), "inner>") << odd.dump();
    observe(p.run({"--json", "session", "send", "any", "exit", "--enter", "--stable", "1s", "--timeout", "60s"}));
    EXPECT_EQ(answered, 1u) << "the inner shell's prompt was answered more than once";
    auto once = observe(p.run({"--json", "session", "run", "any", "--timeout", "60s", "--", "read -p 'Name? ' a; echo a=$a"}));
    EXPECT_EQ(once.value("output", ""), "Name? hi\na=hi\n") << once.dump();
    auto twice = observe(p.run({"--json", "session", "run", "any", "--timeout", "60s", "--",
                                "for i in 1 2; do read -p 'Name? ' a; echo a$i=$a; done"}));
    EXPECT_EQ(twice.value("output", ""), "Name? hi\na1=hi\nName? hi\na2=hi\n") << twice.dump();
    auto after = observe(p.run({"--json", "session", "run", "any", "--timeout", "60s", "--", "echo done"}));
    EXPECT_EQ(after.value("output", ""), "done\n") << after.dump();
    EXPECT_EQ(answered, 4u);
  }
  auto log = p.run({"session", "log", "any"});
  EXPECT_EQ(count_of(log.out, "hi: command not found"), 3u) << log.out;
  EXPECT_EQ(p.run({"session", "close", "any"}).exit_code, 0);
}

// On a host where the login is not root, a run whose sudo asks for the stored password: the password
// is filled in, and the run waits for its end instead of returning as if the prompt still waited.
TEST(SessionRounds, ASudoPasswordFilledInIsNotAPromptWaiting) {
  auto user = ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  if (!grant_test_user_sudo()) GTEST_SKIP() << "cannot give the test account sudo";
  const passwd* pw = ::getpwnam(user->name.c_str());
  ASSERT_NE(pw, nullptr);
  TempDir remote_home("pelk-sx-home");
  ASSERT_EQ(::chown(remote_home.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  // The server's own authorized_keys is root's alone: the test account reads a copy open to it.
  TempDir open_keys("pelk-sx-keys");
  const fs::path keys = open_keys.path() / "authorized_keys";
  ::chmod(open_keys.path().c_str(), 0755);
  RemotePelk p("", SshdOptions{.extra_config = {"AuthorizedKeysFile " + openssh_word(keys.string()),
                                                "SetEnv SHLVL=1 " + openssh_word("HOME=" + remote_home.path().string())}});
  fs::copy_file(p.sshd().authorized_keys(), keys);
  ::chmod(keys.c_str(), 0644);
  ASSERT_EQ(p.run({"host", "add", "box", "--host", "127.0.0.1", "--port", std::to_string(p.sshd().port()), "--user",
                   user->name, "--key", p.sshd().user_key().string(), "--no-test"})
                .exit_code,
            0);
  ASSERT_EQ(p.run({"host", "set-password", "box", "--sudo", "--stdin"}, user->password + "\n").exit_code, 0);
  ASSERT_EQ(p.run({"session", "open", "box", "--name", "sx"}).exit_code, 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto r = parse(p.run({"--json", "session", "run", "sx", "--timeout", "120s", "--", "sudo -k; sudo id -un"}));
    EXPECT_EQ(r.value("exit_code", -1), 0) << r.dump();
    EXPECT_TRUE(r.value("completed", false)) << r.dump();
    std::string out = r.value("output", "");
    EXPECT_TRUE(out.ends_with("\nroot\n")) << r.dump();
    EXPECT_EQ(out.find(user->password), std::string::npos);
    EXPECT_EQ(events_with(r, "sudo password auto-filled"), 1u) << r.dump();
    EXPECT_EQ(events_with(r, "unread output was skipped"), 0u) << r.dump();
  }
  EXPECT_EQ(p.run({"session", "close", "sx"}).exit_code, 0);
}

// Text sent without Enter stays on the shell's line: a run clears it first (and says so) instead of
// typing its own line onto it, so neither that text (here a secret) nor the run's line runs mangled.
// After keys the session cannot tell what the line holds: the run is refused until it is cleared.
TEST(SessionRounds, ARunClearsTextTypedWithoutEnter) {
  RemotePelk p;
  ASSERT_EQ(p.run({"secret", "set", "tok", "--stdin"}, "tok-Value-123\n").exit_code, 0);
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "pend"}).exit_code, 0);
  ASSERT_EQ(p.run({"session", "run", "pend", "--", "unset HISTFILE; history -c"}).exit_code, 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto sent = p.run({"session", "send", "pend", "{secret:tok} x"});
    ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    auto r = parse(p.run({"--json", "session", "run", "pend", "--timeout", "60s", "--", "echo x" + std::to_string(round)}));
    EXPECT_EQ(r.value("exit_code", -1), 0) << r.dump();
    EXPECT_EQ(r.value("output", ""), "x" + std::to_string(round) + "\n") << r.dump();
    EXPECT_EQ(events_with(r, "cleared it (ctrl-u)"), 1u) << r.dump();
  }
  auto screen = p.run({"session", "screen", "pend"});
  EXPECT_EQ(screen.out.find("******"), std::string::npos) << screen.out;
  EXPECT_EQ(screen.out.find("command not found"), std::string::npos) << screen.out;
  // The run's line stands whole above its output (text typed before the shell drew its prompt may
  // leave the prompt off that row).
  EXPECT_NE(screen.out.find("echo x9\nx9\n"), std::string::npos) << screen.out;
  EXPECT_EQ(shell_history(p, "pend").find("******"), std::string::npos);

  ASSERT_EQ(p.run({"session", "send", "pend", "echo half", "--keys", "left"}).exit_code, 0);
  auto refused = p.run({"session", "run", "pend", "--", "echo y"});
  EXPECT_EQ(refused.exit_code, 75) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("text typed without Enter is still on the shell's command line"), std::string::npos)
      << refused.err;
  ASSERT_EQ(p.run({"session", "send", "pend", "--keys", "ctrl-e,ctrl-u"}).exit_code, 0);
  auto ran = parse(p.run({"--json", "session", "run", "pend", "--", "echo y"}));
  EXPECT_EQ(ran.value("output", ""), "y\n") << ran.dump();
  EXPECT_EQ(p.run({"session", "close", "pend"}).exit_code, 0);
}

// A send right after a run can type before the shell drew its prompt again (here the prompt comes a
// moment after the hook's mark, as on a loaded host): the terminal echoes the line at once and the
// shell reads it later. The send waits for the shell to take it and shows the prompt it brought.
TEST(SessionRounds, ASendRightAfterARunShowsThePromptItBrought) {
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "s1"}).exit_code, 0);
  for (int round = 0; round < kRounds + 4; ++round) {
    SCOPED_TRACE(round);
    if (round == 4) {
      auto slow = p.run({"session", "run", "s1", "--", "PROMPT_COMMAND=\"__pelk_p; sleep 0.5\""});
      ASSERT_EQ(slow.exit_code, 0) << slow.out << slow.err;
    }
    const std::string n = std::to_string(round);
    auto ran = parse(p.run({"--json", "session", "run", "s1", "--", "echo r" + n}));
    EXPECT_EQ(ran.value("output", ""), "r" + n + "\n") << ran.dump();
    auto asked = parse(p.run({"--json", "session", "send", "s1", "read -p \"Name? \" x; echo got=$x", "--enter"}));
    EXPECT_EQ(asked.value("state", ""), "waiting_input") << asked.dump();
    EXPECT_EQ(asked.value("prompt", ""), "input") << asked.dump();
    EXPECT_EQ(asked.value("current_line", ""), "Name?") << asked.dump();
    EXPECT_EQ(asked.value("output", ""), "Name?") << asked.dump();
    auto answered = parse(p.run({"--json", "session", "send", "s1", "bob" + n, "--enter"}));
    EXPECT_EQ(answered.value("output", ""), "got=bob" + n + "\n") << answered.dump();
    EXPECT_EQ(answered.value("exit_code", -1), 0) << answered.dump();
  }
  EXPECT_EQ(p.run({"session", "close", "s1"}).exit_code, 0);
}

// The log records each run's command and each sent line once, as typed, with the output: never the
// terminal's echo, which repeats characters where a long line wraps at the terminal's width.
TEST(SessionRounds, TheLogHoldsWhatWasTyped) {
  RemotePelk p;
  auto opened = parse(p.run({"--json", "session", "open", "web", "--name", "narrow", "--cols", "40", "--rows", "10"}));
  const std::string id = opened.value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const std::string ran_text = "a runs command " + n + " long enough to wrap around forty columns";
    auto ran = parse(p.run({"--json", "session", "run", "narrow", "--", "echo " + ran_text}));
    EXPECT_EQ(ran.value("output", ""), ran_text + "\n") << ran.dump();
    const std::string sent_text = "a sent line " + n + " that is also longer than one row of the screen";
    auto sent = p.run({"session", "send", "narrow", "echo " + sent_text, "--enter"});
    EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    expected.insert(expected.end(), {"$ echo " + ran_text, ran_text, "[input] echo " + sent_text + " [enter]",
                                     sent_text});
  }
  ASSERT_EQ(p.run({"session", "close", "narrow"}).exit_code, 0);
  const std::string raw = read_file(p.path() / "sessions" / (id + "-narrow.log"));
  for (const std::string echo : {"printf '", "eval ", "precmd_functions", "BASH_VERSION", "__PELK_B "}) {
    EXPECT_EQ(raw.find(echo), std::string::npos) << echo << "\n" << raw;
  }
  auto log = p.run({"session", "log", "narrow", "--tail", "1000"});
  ASSERT_EQ(log.exit_code, 0) << log.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < log.out.size();) {
    auto lf = log.out.find('\n', start);
    if (lf == std::string::npos) lf = log.out.size();
    std::string line = log.out.substr(start, lf - start);
    // The shell's prompts stand between them.
    const bool prompt = line.ends_with('#') || line.ends_with('$') || line.find("# ") != std::string::npos;
    if (!line.empty() && !line.starts_with("[exit ") && !prompt) lines.push_back(line);
    start = lf + 1;
  }
  // Past the login lines, the log holds the commands, the sent lines and their output, in order.
  EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()), lines.end()) << log.out;
}

}  // namespace
}  // namespace pelk::test

