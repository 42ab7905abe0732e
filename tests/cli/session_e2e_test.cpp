// Interactive sessions end to end through the real binary and a real server: the daemon holds the
// shell between calls; run proves output and exit codes with its markers, send answers a prompt,
// expect waits for a pattern, and the screen, list and close show and end the session.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/process.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

Json parse(const ProcessResult& r) {
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out << r.err;
  return j;
}

TEST(SessionEndToEnd, RunAnswerExpectScreenListClose) {
  RemotePelk p;
  auto opened = p.run({"--json", "session", "open", "web", "--name", "work"});
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  auto open_json = parse(opened);
  EXPECT_EQ(open_json.value("session", ""), "work");
  EXPECT_EQ(open_json.value("name", ""), "work");
  ASSERT_EQ(open_json.value("id", "").size(), 6u) << opened.out;

  // The daemon keeps the shell between calls: state set by one run is there for the next.
  auto hi = parse(p.run({"--json", "session", "run", "work", "--", "X=hi; echo $X"}));
  EXPECT_EQ(hi.value("output", ""), "hi\n");
  EXPECT_EQ(hi.value("exit_code", -1), 0);
  EXPECT_TRUE(hi.value("completion_verified", false));
  auto again = p.run({"session", "run", "work", "--", "echo $X-again"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("hi-again\n")) << again.out;

  auto failing = p.run({"session", "run", "work", "--", "sh -c 'echo out; exit 3'"});
  EXPECT_EQ(failing.exit_code, 3) << failing.out << failing.err;
  EXPECT_TRUE(failing.out.starts_with("out\n")) << failing.out;

  auto long_run = parse(p.run({"--json", "session", "run", "work", "--", "seq 1 3000"}));
  EXPECT_EQ(long_run.value("exit_code", -1), 0);
  std::string seq = long_run.value("output", "");
  EXPECT_TRUE(seq.starts_with("1\n2\n3\n")) << seq.substr(0, 100);
  EXPECT_NE(seq.find("2999\n3000"), std::string::npos) << seq.substr(seq.size() > 100 ? seq.size() - 100 : 0);

  // A command that asks for input: the run stops at the prompt, send answers it.
  auto asking = parse(p.run({"--json", "session", "run", "work", "--timeout", "60s", "--",
                             "printf 'Your name? '; read n; echo \"hello $n\"; exit_code_is() { return 4; }; "
                             "exit_code_is"}));
  EXPECT_FALSE(asking.value("completed", false)) << asking.dump();
  EXPECT_EQ(asking.value("state", ""), "waiting_input") << asking.dump();
  EXPECT_EQ(asking.value("prompt", ""), "input") << asking.dump();
  auto answered = parse(p.run({"--json", "session", "send", "work", "bob", "--enter"}));
  auto waited = parse(p.run({"--json", "session", "wait", "work", "--timeout", "60s"}));
  std::string said = answered.value("output", "") + waited.value("output", "");
  EXPECT_NE(said.find("hello bob"), std::string::npos) << answered.dump() << waited.dump();
  auto exit_code = answered.contains("exit_code") ? answered["exit_code"] : waited["exit_code"];
  EXPECT_EQ(exit_code, 4) << answered.dump() << waited.dump();

  // expect: a pattern that only the command's output (not its echo) holds, and one that never comes.
  auto sent = p.run({"session", "send", "work", "sleep 1; echo ready-$((40+2))", "--enter", "--wait", "50ms"});
  EXPECT_NE(sent.exit_code, 64) << sent.err;
  auto expected = p.run({"--json", "session", "expect", "work", "ready-(\\d+)", "--timeout", "60s"});
  EXPECT_EQ(expected.exit_code, 0) << expected.out << expected.err;
  auto match = parse(expected);
  EXPECT_EQ(match["groups"], Json::parse(R"(["ready-42","42"])")) << expected.out;
  auto missing = p.run({"session", "expect", "work", "never-there", "--timeout", "3s"});
  EXPECT_EQ(missing.exit_code, 124) << missing.out << missing.err;
  auto bad = p.run({"session", "expect", "work", "(", "--timeout", "3s"});
  EXPECT_EQ(bad.exit_code, 64) << bad.out << bad.err;
  // The prefix once, then the engine's own description.
  EXPECT_EQ(bad.err, "error[USAGE]: invalid regex: missing closing parenthesis at offset 1 of '('\n") << bad.err;

  auto screen = p.run({"session", "screen", "work"});
  EXPECT_EQ(screen.exit_code, 0) << screen.err;
  EXPECT_TRUE(screen.out.starts_with("[screen 200x50 cursor=")) << screen.out;
  EXPECT_NE(screen.out.find("ready-42"), std::string::npos) << screen.out;
  auto screen_json = parse(p.run({"--json", "session", "screen", "work"}));
  EXPECT_EQ(screen_json.value("cols", 0), 200);

  // A full-screen program: its screen comes back, run is refused while it holds the terminal, q quits it.
  // Each send waits for what it brings about (the pager's prompt drawn, its last line gone), not for a quiet spell.
  auto pager = parse(p.run({"--json", "session", "send", "work", "seq 1 500 | less", "--enter", "--until", "(?m)^:$"}));
  EXPECT_TRUE(pager.value("alt_screen", false)) << pager.dump();
  EXPECT_NE(pager.value("screen", "").find("\n2\n3\n"), std::string::npos) << pager.dump();
  auto refused = p.run({"session", "run", "work", "--", "true"});
  EXPECT_EQ(refused.exit_code, 75) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("a full-screen program is running, not the shell"), std::string::npos) << refused.err;
  auto quit = parse(p.run({"--json", "session", "send", "work", "--keys", "q", "--gone", "\\b49\\b"}));
  EXPECT_FALSE(quit.value("alt_screen", false)) << quit.dump();
  auto resized = p.run({"session", "resize", "work", "100", "30"});
  EXPECT_EQ(resized.exit_code, 0) << resized.err;
  EXPECT_TRUE(resized.out.starts_with("[screen 100x30 cursor=")) << resized.out;
  auto cols = p.run({"session", "run", "work", "--", "tput cols"});
  EXPECT_TRUE(cols.out.starts_with("100\n")) << cols.out << cols.err;
  // One size alone: the other keeps its value.
  auto narrower = p.run({"session", "resize", "work", "--cols", "90"});
  EXPECT_EQ(narrower.exit_code, 0) << narrower.err;
  EXPECT_TRUE(narrower.out.starts_with("[screen 90x30 cursor=")) << narrower.out;
  auto taller = p.run({"session", "resize", "work", "--rows", "40"});
  EXPECT_EQ(taller.exit_code, 0) << taller.err;
  EXPECT_TRUE(taller.out.starts_with("[screen 90x40 cursor=")) << taller.out;

  auto list = p.run({"session", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(" name=work  host=web  owner=default  state=idle"), std::string::npos) << list.out;
  auto list_json = Json::parse(p.run({"--json", "session", "list"}).out, nullptr, false);
  ASSERT_TRUE(list_json.is_array());
  ASSERT_EQ(list_json.size(), 1u);
  EXPECT_EQ(list_json[0].value("name", ""), "work");

  // A command left running in the background (until the test makes the release file), then waited for.
  TempDir files;  // the server runs on this machine
  const std::string release = (files / "release").string();
  auto bg = p.run(
      {"session", "run", "work", "--no-wait", "--", "while [ ! -e " + shell_quote(release) + " ]; do sleep 0.05; done; echo late"});
  EXPECT_EQ(bg.exit_code, 0) << bg.out << bg.err;
  EXPECT_NE(bg.out.find("started in the background of session work; `session wait work --timeout 10m`"),
            std::string::npos)
      << bg.out;
  auto busy = p.run({"session", "run", "work", "--", "true"});
  EXPECT_EQ(busy.exit_code, 75) << busy.out << busy.err;
  EXPECT_NE(busy.err.find("previous command has not finished"), std::string::npos) << busy.err;
  files.write("release", "");
  auto rest = parse(p.run({"--json", "session", "wait", "work", "--timeout", "60s"}));
  EXPECT_EQ(rest.value("output", ""), "late\n") << rest.dump();
  EXPECT_EQ(rest.value("exit_code", -1), 0) << rest.dump();

  auto log = p.run({"session", "log", "work"});
  EXPECT_EQ(log.exit_code, 0) << log.err;
  EXPECT_NE(log.out.find("late"), std::string::npos) << log.out;
  auto no_lines = p.run({"session", "log", "work", "--tail", "0"});
  EXPECT_EQ(no_lines.exit_code, 0) << no_lines.err;
  EXPECT_EQ(no_lines.out, "");

  auto close = p.run({"session", "close", "work"});
  EXPECT_EQ(close.exit_code, 0) << close.err;
  EXPECT_TRUE(close.out.starts_with("session work closed (transcript: ")) << close.out;
  EXPECT_EQ(p.run({"session", "list"}).out, "no open sessions\n");
  auto after = p.run({"session", "run", "work", "--", "true"});
  EXPECT_EQ(after.exit_code, 66) << after.out << after.err;
}

// persistent.json cut short hides the sessions tmux holds: the list still shows what the daemon
// holds, but fails naming the file, so no caller takes it for complete.
TEST(SessionEndToEnd, ADamagedPersistentListIsNamedBesideTheOpenSessions) {
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "here"}).exit_code, 0);
  const auto file = p.path() / "sessions" / "persistent.json";
  p.home().dir().write("sessions/persistent.json", "[\n  {\n    \"id\": \"s1");
  const std::string error = "error[IO]: " + file.string() +
                            " does not read as a list of persistent sessions\nhint: fix or delete that file: it lists the "
                            "persistent sessions pelk can reattach\n";
  auto list = p.run({"session", "list"});
  EXPECT_EQ(list.exit_code, 125) << list.out << list.err;
  EXPECT_NE(list.out.find(" name=here  host=web  owner=default"), std::string::npos) << list.out;
  EXPECT_EQ(list.err, error);
  auto json = p.run({"--json", "session", "list"});
  EXPECT_EQ(json.exit_code, 125) << json.out << json.err;
  auto value = Json::parse(json.out, nullptr, false);
  EXPECT_EQ(value["error"]["message"], file.string() + " does not read as a list of persistent sessions") << json.out;
  EXPECT_EQ(p.run({"session", "close", "here"}).exit_code, 0);
}

TEST(SessionEndToEnd, NameTakenUnknownSessionAndEmptySend) {
  RemotePelk p;
  auto one = parse(p.run({"--json", "session", "open", "web", "--name", "one"}));
  const std::string one_id = one.value("id", "");
  ASSERT_FALSE(one_id.empty()) << one.dump();
  auto twice = p.run({"session", "open", "web", "--name", "one"});
  EXPECT_EQ(twice.exit_code, 64) << twice.out << twice.err;
  EXPECT_NE(twice.err.find("a session named 'one' is already open"), std::string::npos) << twice.err;
  auto unknown = p.run({"session", "read", "nope"});
  EXPECT_EQ(unknown.exit_code, 66) << unknown.err;
  EXPECT_NE(unknown.err.find("no session 'nope'"), std::string::npos) << unknown.err;
  auto empty = p.run({"session", "send", "one"});
  EXPECT_EQ(empty.exit_code, 64) << empty.err;
  EXPECT_NE(empty.err.find("nothing to send: give TEXT, --keys or --enter"), std::string::npos) << empty.err;
  auto key = p.run({"session", "send", "one", "--keys", "ctrl-1"});
  EXPECT_EQ(key.exit_code, 64) << key.err;
  EXPECT_NE(key.err.find("unknown key 'ctrl-1'"), std::string::npos) << key.err;
  // The shell's own exit ends the session: its status comes back, and later runs are refused.
  // A run first: on a loaded machine the shell may still be setting up its prompt, and a prompt that
  // came after the typed exit would end the send's wait before the exit. The send's wait then ends
  // when the shell has gone; its quiet period only bounds a hang.
  ASSERT_EQ(p.run({"session", "run", "one", "--", "true"}).exit_code, 0);
  auto exited =
      parse(p.run({"--json", "session", "send", "one", "exit 3", "--enter", "--wait", "60s", "--timeout", "60s"}));
  EXPECT_EQ(exited.value("state", ""), "exited") << exited.dump();
  EXPECT_EQ(exited.value("exit_code", -1), 3) << exited.dump();
  EXPECT_EQ(exited.value("state_basis", ""), "ssh_exit_status") << exited.dump();
  auto after = p.run({"session", "run", "one", "--", "true"});
  EXPECT_EQ(after.exit_code, 125) << after.out << after.err;
  // The exited session is named by its id.
  EXPECT_NE(after.err.find("session " + one_id + " has exited"), std::string::npos) << after.err;
  // An ended session frees its name.
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "one"}).exit_code, 0);
  EXPECT_EQ(p.run({"session", "close", "one"}).exit_code, 0);
}

// A shell that leaves ends the session. A run typed as it leaves was never run: the session has
// exited, and the status that ended the shell is not reported as the command's. A run whose command
// itself ends the shell gets that status.
TEST(SessionEndToEnd, ARunMeetsTheShellLeaving) {
  struct Case {
    std::string name;
    std::string before;  // sent first, it leaves a prompt-like line that reads one line and exits 3
    std::string command;
    int exit_code;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the shell leaves without running the typed line", "exec sh -c 'printf \"doomed\\044 \"; read x; exit 3'",
       "echo never-ran", 125, "session {id} has exited"},
      {"the command itself ends the shell", "", "exit 3", 3, "session ended while the command was running"},
  };
  RemotePelk p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = parse(p.run({"--json", "session", "open", "web", "--name", "leaving"}));
    const std::string id = opened.value("id", "");
    ASSERT_FALSE(id.empty()) << opened.dump();
    std::string said = c.said;
    if (auto at = said.find("{id}"); at != std::string::npos) said.replace(at, 4, id);
    if (!c.before.empty()) {
      auto shown =
          p.run({"session", "send", "leaving", c.before, "--enter", "--until", "doomed\\$", "--timeout", "60s"});
      ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
    }
    auto ran = p.run({"session", "run", "leaving", "--timeout", "60s", "--", c.command});
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find(said), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(ran.out.find("never-ran"), std::string::npos) << ran.out;
    auto after = p.run({"session", "run", "leaving", "--", "true"});
    EXPECT_EQ(after.exit_code, 125) << after.out << after.err;
    EXPECT_NE(after.err.find("session " + id + " has exited"), std::string::npos) << after.err;
  }
}

// Fragments of what the session types for its own bookkeeping: the prompt hook line and the line a
// run types around its command.
const std::vector<std::string> kOwnFragments = {"__pelk", "__PELK", "PELK_", "6973", "precmd_functions",
                                                "printf '%s_%s", "BASH_VERSION", "eval '"};

std::string own_fragment_in(const std::string& text) {
  for (const auto& f : kOwnFragments) {
    if (text.find(f) != std::string::npos) return f;
  }
  return "";
}

// The screen, the observations and their cursor line show the shell as a person would see it:
// never the prompt hook line nor a run's marked line and markers; the first run right after open
// waits for the hook; a finished run leaves the shell waiting at its prompt.
TEST(SessionEndToEnd, NothingTheSessionTypesForItselfShows) {
  struct Case {
    std::string name;
    std::vector<std::string> open_args;
    bool needs_tmux = false;
  };
  const std::vector<Case> cases = {
      {"direct", {}},
      {"narrow terminal: its lines wrap", {"--cols", "40", "--rows", "8"}},
      {"held by tmux", {"--persist"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_tmux && ::access("/usr/bin/tmux", X_OK) != 0) continue;
    RemotePelk p;
    const std::string name = "own" + std::to_string(::getpid());
    std::vector<std::string> open = {"--json", "session", "open", "web", "--name", name};
    open.insert(open.end(), c.open_args.begin(), c.open_args.end());
    auto opened = p.run(open);
    ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
    auto first_look = parse(opened);
    EXPECT_EQ(own_fragment_in(first_look.dump()), "") << first_look.dump();

    // The first run right after open.
    auto first = parse(p.run({"--json", "session", "run", name, "--", "head -c 100 /dev/zero | tr '\\0' A"}));
    EXPECT_EQ(first.value("output", ""), std::string(100, 'A')) << first.dump();
    EXPECT_EQ(first.value("exit_code", -1), 0) << first.dump();
    EXPECT_TRUE(first.value("completed", false)) << first.dump();
    EXPECT_EQ(first.value("state", ""), "waiting_input") << first.dump();
    EXPECT_EQ(first.value("prompt", ""), "shell") << first.dump();
    EXPECT_EQ(own_fragment_in(first.dump()), "") << first.dump();
    EXPECT_EQ(first.dump().find("nested"), std::string::npos) << first.dump();

    auto ran = parse(p.run({"--json", "session", "run", name, "--", "echo hello"}));
    EXPECT_EQ(ran.value("output", ""), "hello\n") << ran.dump();
    EXPECT_EQ(ran.value("state", ""), "waiting_input") << ran.dump();
    EXPECT_EQ(own_fragment_in(ran.dump()), "") << ran.dump();

    auto screen = parse(p.run({"--json", "session", "screen", name}));
    std::string shown = screen.value("screen", "");
    EXPECT_EQ(own_fragment_in(shown), "") << shown;
    EXPECT_NE(shown.find("echo hello"), std::string::npos) << "the agent's command shows as typed:\n" << shown;
    EXPECT_NE(shown.find("\nhello"), std::string::npos) << shown;

    // A command still running: the cursor line is not a marker, nor is anything the wait prints.
    auto bg = p.run({"session", "run", name, "--no-wait", "--", "sleep 2; echo late"});
    EXPECT_EQ(bg.exit_code, 0) << bg.out << bg.err;
    auto reading = p.run({"session", "read", name});
    EXPECT_EQ(own_fragment_in(reading.out), "") << reading.out;
    auto waited = p.run({"session", "wait", name, "--timeout", hang_limit_secs() + "s"});
    EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
    // The read may already have had the command's end.
    EXPECT_NE((reading.out + waited.out).find("late\n"), std::string::npos) << reading.out << waited.out;
    EXPECT_EQ(own_fragment_in(waited.out), "") << waited.out;
    auto after = parse(p.run({"--json", "session", "screen", name}));
    EXPECT_EQ(own_fragment_in(after.value("screen", "")), "") << after.value("screen", "");

    EXPECT_EQ(p.run({"session", "close", name}).exit_code, 0);
  }
}

// A shell that takes longer to start than the session waits for its prompt hook reads the hook line
// late, and the first input after it: the echo of neither shows (not in the answer to open, its
// screen, nor after the input), the hook's prompt is not taken for the input's end, and the command
// shows after the prompt the shell drew.
TEST(SessionEndToEnd, AShellSlowToStartShowsNothingTypedForIt) {
  TempDir dir;
  const auto go = dir.path() / "go";
  dir.write("login.sh", "if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; fi\n"
                        "echo starting up\n"
                        "while [ ! -e " + shell_quote(go.string()) + " ]; do sleep 0.1; done\n"
                        "PS1='slow$ ' exec /bin/bash --norc --noprofile -i\n");
  RemotePelk p("", SshdOptions{.extra_config = {"ForceCommand /bin/sh " + shell_quote((dir.path() / "login.sh").string())}});

  struct Case {
    std::string name;
    bool run;  // typed by `session run`, else by `session send --enter`
    std::string command;  // one that reads a line is answered with an empty one
    std::string shown;    // the screen's end
  };
  const std::vector<Case> cases = {
      {"a run", true, "echo hello", "starting up\nslow$ echo hello\nhello\nslow$"},
      {"a send", false, "echo hello", "starting up\nslow$ echo hello\nhello\nslow$"},
      {"a run that asks", true, "read -p 'Name? ' a; echo hello$a",
       "starting up\nslow$ read -p 'Name? ' a; echo hello$a\nName?\nhello\nslow$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(go);
    const std::string name = "slow" + std::to_string(&c - cases.data());
    auto opened = p.run({"--json", "session", "open", "web", "--name", name});
    ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
    auto first_look = parse(opened);
    EXPECT_EQ(own_fragment_in(first_look.dump()), "") << first_look.dump();
    EXPECT_EQ(first_look.value("current_line", ""), "starting up") << first_look.dump();
    auto before = parse(p.run({"--json", "session", "screen", name}));
    EXPECT_EQ(own_fragment_in(before.value("screen", "")), "") << before.value("screen", "");

    // The input is typed while the shell is still starting.
    auto typing = std::async(std::launch::async, [&] {
      if (c.run) return p.run({"--json", "session", "run", name, "--timeout", "60s", "--", c.command});
      return p.run({"--json", "session", "send", name, c.command, "--enter", "--wait", "60s", "--timeout", "60s"});
    });
    EXPECT_TRUE(wait_until([&] { return p.run({"session", "list"}).out.find(c.command) != std::string::npos; }));
    dir.write("go", "");
    auto answered = typing.get();
    auto got = parse(answered);
    EXPECT_EQ(own_fragment_in(got.dump()), "") << got.dump();
    if (c.command.starts_with("read")) {
      // The prompt the hook brings back is not the command's end, nor a shell it started.
      EXPECT_EQ(answered.exit_code, 124) << answered.out << answered.err;
      EXPECT_EQ(got.value("prompt", ""), "input") << got.dump();
      EXPECT_EQ(got.dump().find("nested"), std::string::npos) << got.dump();
      auto sent = p.run({"--json", "session", "send", name, "", "--enter", "--wait", "60s", "--timeout", "60s"});
      got = parse(sent);
    }
    EXPECT_EQ(got.value("output", ""), "hello\n") << got.dump();
    EXPECT_EQ(got.value("exit_code", -1), 0) << got.dump();

    auto after = parse(p.run({"--json", "session", "screen", name}));
    std::string shown = after.value("screen", "");
    EXPECT_EQ(own_fragment_in(shown), "") << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(p.run({"session", "close", name}).exit_code, 0);
  }
}

// What an agent types comes back as the terminal's echo before any output: a send does not return
// it, and neither a wait for a text nor an expect matches it. Only input really typed is logged.
TEST(SessionEndToEnd, TheEchoOfTypedInputIsNotOutput) {
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "echo"}).exit_code, 0);

  // Each plain send waits for the prompt to come back (its long quiet period only bounds a hang).
  auto sent =
      parse(p.run({"--json", "session", "send", "echo", "echo sent", "--enter", "--wait", "60s", "--timeout", "60s"}));
  EXPECT_EQ(sent.value("output", ""), "sent\n") << sent.dump();
  EXPECT_EQ(sent.value("exit_code", -1), 0) << sent.dump();

  struct Case {
    std::string name;
    std::vector<std::string> send;
    std::string until;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"the awaited text is in the typed line", {"echo slow; sleep 1; echo late"}, "late", "slow\nlate"},
      {"the awaited text is in the typed line twice", {"echo one; sleep 1; echo one two"}, "one two", "one\none two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"--json", "session", "send", "echo"};
    argv.insert(argv.end(), c.send.begin(), c.send.end());
    argv.insert(argv.end(), {"--enter", "--until", c.until, "--timeout", hang_limit_secs() + "s"});
    auto r = parse(p.run(argv));
    EXPECT_FALSE(r.value("timed_out", false)) << r.dump();
    EXPECT_TRUE(r.value("output", "").starts_with(c.output)) << r.dump();
    EXPECT_EQ(r.value("output", "").find("echo"), std::string::npos) << r.dump();
    // The next line, typed as the prompt comes back: neither that prompt nor the echo is output.
    auto next = parse(
        p.run({"--json", "session", "send", "echo", "echo next", "--enter", "--wait", "60s", "--timeout", "60s"}));
    EXPECT_EQ(next.value("output", ""), "next\n") << next.dump();
  }

  // Typed while another command runs: the terminal echoes it at once, the shell runs it later.
  ASSERT_EQ(p.run({"session", "send", "echo", "sleep 2", "--enter", "--wait", "100ms"}).exit_code, 0);
  auto ahead = p.run({"session", "send", "echo", "echo MARK-$((6*7))", "--enter", "--wait", "100ms"});
  EXPECT_EQ(ahead.exit_code, 0) << ahead.out << ahead.err;
  auto expected = parse(p.run({"--json", "session", "expect", "echo", "MARK-(\\d+)", "--timeout", hang_limit_secs() + "s"}));
  EXPECT_TRUE(expected.value("matched", false)) << expected.dump();
  EXPECT_EQ(expected["groups"], Json::parse(R"(["MARK-42","42"])")) << expected.dump();
  EXPECT_EQ(expected.value("output", "").find("echo"), std::string::npos) << expected.dump();
  EXPECT_EQ(p.run({"session", "wait", "echo", "--timeout", hang_limit_secs() + "s"}).exit_code, 0);

  // Output printed just before a full-screen program took the terminal is kept.
  auto pager = parse(p.run(
      {"--json", "session", "send", "echo", "echo before-less; seq 1 300 | less", "--enter", "--until", "(?m)^:$"}));
  EXPECT_TRUE(pager.value("alt_screen", false)) << pager.dump();
  EXPECT_TRUE(pager.value("output", "").starts_with("before-less\n")) << pager.dump();
  EXPECT_EQ(p.run({"session", "send", "echo", "--keys", "q"}).exit_code, 0);

  // Refused input is not logged as typed: a prompt guard that does not hold, unknown keys. A send of
  // nothing is noted as the nothing it asked for.
  auto guarded = p.run({"session", "send", "echo", "never-typed", "--enter", "--if-prompt", "password"});
  EXPECT_EQ(guarded.exit_code, 75) << guarded.out << guarded.err;
  EXPECT_EQ(p.run({"session", "send", "echo"}).exit_code, 64);
  EXPECT_EQ(p.run({"session", "send", "echo", "--keys", "bogus"}).exit_code, 64);
  auto log = p.run({"session", "log", "echo", "--tail", "500"});
  EXPECT_EQ(log.exit_code, 0) << log.err;
  EXPECT_NE(log.out.find("[input] echo sent [enter]"), std::string::npos) << log.out;
  EXPECT_EQ(log.out.find("never-typed"), std::string::npos) << log.out;
  EXPECT_EQ(log.out.find("bogus"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("[input]\n"), std::string::npos) << log.out;
  EXPECT_EQ(p.run({"session", "close", "echo"}).exit_code, 0);
}

// The log is the transcript as the terminal showed it, with what was typed as notes in place of its
// echo: the shell's prompts stay, the one a command's output ends on too. The prompt is the test's
// own, which bash expands from a text that does not hold it, so nothing typed can bring it.
TEST(SessionEndToEnd, TheLogKeepsTheShellsPrompts) {
  const std::string prompt = "pq42>";
  struct Case {
    std::string name;
    std::vector<std::string> call;   // the session command, then its arguments after the session
    std::vector<std::string> lines;  // what `session log` shows from the call's note on
  };
  const std::vector<Case> cases = {
      {"output without a line end", {"send", "printf ABCDEF", "--enter"}, {"[input] printf ABCDEF [enter]", "ABCDEF" + prompt}},
      {"a line of output", {"send", "echo next", "--enter"}, {"[input] echo next [enter]", "next", prompt}},
      {"a run", {"run", "--", "echo ran"}, {"$ echo ran", "ran", "", "[exit 0]", prompt}},
      {"a run after output without a line end", {"run", "--", "printf GHI"}, {"$ printf GHI", "GHI", "[exit 0]", prompt}},
  };
  RemotePelk p;
  auto opened = parse(p.run({"--json", "session", "open", "web", "--name", "s1"}));
  const std::string id = opened.value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  // Each call starts once the prompt is drawn: typed before that, the prompt would come after what
  // was typed (SessionLog tests that the log keeps it there too).
  auto prompt_drawn = [&] {
    auto drawn = p.run({"session", "wait", "s1", "--until", "(?m)" + prompt + "\\s*$", "--timeout", hang_limit_secs() + "s"});
    EXPECT_EQ(drawn.exit_code, 0) << drawn.out << drawn.err;
  };
  ASSERT_EQ(p.run({"session", "run", "s1", "--", "PS1='pq$((6*7))> '"}).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompt_drawn();
    std::vector<std::string> argv = {"session", c.call[0], "s1"};
    argv.insert(argv.end(), c.call.begin() + 1, c.call.end());
    auto r = p.run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  prompt_drawn();
  // Closing writes what is still held back (the last prompt, without a line end).
  ASSERT_EQ(p.run({"session", "close", "s1"}).exit_code, 0);
  const std::string raw = read_file(p.path() / "sessions" / (id + "-s1.log"));
  EXPECT_NE(raw.find("ABCDEF" + prompt + " \r\n\xEE\x80\x8Finput echo next [enter]\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("next\r\n" + prompt + " \r\n\xEE\x80\x8Frun echo ran\r\n"), std::string::npos) << raw;
  auto log = p.run({"session", "log", "s1", "--tail", "1000"});
  ASSERT_EQ(log.exit_code, 0) << log.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.out.size();) {
    std::size_t lf = std::min(log.out.find('\n', at), log.out.size());
    lines.push_back(log.out.substr(at, lf - at));
    at = lf + 1;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(std::search(lines.begin(), lines.end(), c.lines.begin(), c.lines.end()), lines.end()) << log.out;
  }
}

// A run that returns at a prompt before its command ended exits by that prompt: 124 at a question of
// the shell's `read` (answer it, then wait), 0 at a REPL's own prompt, where the REPL has the
// terminal and the result says the command is unfinished.
TEST(SessionEndToEnd, ARunLeftAtAPromptExitsAsItsPromptSays) {
  struct Case {
    std::string name;
    std::string command;
    int exit_code;
    std::string prompt;
    std::string answer;  // what ends the command
  };
  const std::vector<Case> cases = {
      {"a question of read", "read -p 'Continue? [y/N] ' a; echo a=$a", 124, "confirm", "n"},
      {"a REPL's own prompt", "python3 -q", 0, "repl", "exit()"},
  };
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "ask"}).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool json : {true, false}) {
      std::vector<std::string> argv = {"session", "run", "ask", "--timeout", hang_limit_secs() + "s", "--", c.command};
      if (json) argv.insert(argv.begin(), "--json");
      auto r = p.run(argv);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      if (json) {
        auto j = parse(r);
        EXPECT_EQ(j.value("state", ""), "waiting_input") << j.dump();
        EXPECT_EQ(j.value("prompt", ""), c.prompt) << j.dump();
        EXPECT_TRUE(j.value("unfinished", false)) << j.dump();
        EXPECT_FALSE(j.value("timed_out", false)) << j.dump();
      } else {
        EXPECT_NE(r.out.find("[pelk ask waiting prompt=" + c.prompt + "]"), std::string::npos) << r.out;
      }
      EXPECT_EQ(p.run({"session", "send", "ask", c.answer, "--enter"}).exit_code, 0);
      auto done = p.run({"session", "wait", "ask", "--timeout", hang_limit_secs() + "s"});
      EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    }
  }
  EXPECT_EQ(p.run({"session", "close", "ask"}).exit_code, 0);
}

std::size_t events_with(const Json& obs, const std::string& text) {
  std::size_t n = 0;
  if (!obs.contains("events")) return 0;
  for (const auto& e : obs["events"]) n += e.get<std::string>().find(text) != std::string::npos;
  return n;
}

// A finished run nobody read is told once, by the run that takes its place. A run refused meanwhile
// (here while a line another agent sent still runs) skips nothing: the record stays for the next run,
// which must not tell it a second time.
TEST(SessionEndToEnd, AFinishedRunIsToldOnceByTheRunThatReplacesIt) {
  const std::string skipped = "previous command finished (exit 130); its unread output was skipped";
  RemotePelk p;
  TempDir files;  // the server runs on this machine
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "two"}).exit_code, 0);
  // Agent a's command, left running, is interrupted by agent b; a never reads how it ended.
  const auto started = files / "started";
  auto bg = p.run({"session", "run", "two", "--as", "a", "--no-wait", "--", "touch '" + started.string() + "'; sleep 600"});
  ASSERT_EQ(bg.exit_code, 0) << bg.out << bg.err;
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }));
  EXPECT_NE(p.run({"session", "send", "two", "--as", "b", "--keys", "ctrl-c"}).exit_code, 64);
  auto stopped = parse(p.run({"--json", "session", "wait", "two", "--as", "b", "--timeout", hang_limit_secs() + "s"}));
  ASSERT_EQ(stopped.value("exit_code", -1), 130) << stopped.dump();

  // Agent tui sends a line that runs until the test releases it; its run meanwhile is refused.
  const auto release = files / "release";
  auto line = p.run({"session", "send", "two", "--as", "tui",
                     "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done", "--enter", "--wait", "100ms"});
  EXPECT_NE(line.exit_code, 64) << line.out << line.err;
  auto refused = p.run({"session", "run", "two", "--as", "tui", "--", "echo refused"});
  EXPECT_EQ(refused.exit_code, 75) << refused.out << refused.err;
  files.write("release", "");
  auto back = parse(p.run({"--json", "session", "wait", "two", "--as", "b", "--timeout", hang_limit_secs() + "s"}));
  EXPECT_EQ(events_with(back, "unread output was skipped"), 0u) << back.dump();

  auto ran = parse(p.run({"--json", "session", "run", "two", "--as", "tui", "--timeout", hang_limit_secs() + "s", "--",
                          "echo ran"}));
  EXPECT_EQ(ran.value("output", ""), "ran\n") << ran.dump();
  EXPECT_EQ(events_with(ran, skipped), 1u) << ran.dump();
  EXPECT_EQ(events_with(ran, "unread output was skipped"), 1u) << ran.dump();
  EXPECT_EQ(p.run({"session", "close", "two"}).exit_code, 0);
}

// A line typed while another program ran is read by the shell after its prompt comes back: a run
// then must not type its line into whatever that line started (here a `read`).
TEST(SessionEndToEnd, ALineTypedAheadKeepsARunOutOfItsPrompt) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> sends;  // each with --enter, the last typed ahead of the shell
  };
  const std::vector<Case> cases = {
      {"a command runs", {{"sleep 2"}, {"read -p 'Name? ' x"}}},
      {"a REPL is told to exit", {{"python3"}, {"exit()"}, {"read -p 'Name? ' x"}}},
  };
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "ahead"}).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& words : c.sends) {
      std::vector<std::string> argv = {"session", "send", "ahead"};
      argv.insert(argv.end(), words.begin(), words.end());
      argv.insert(argv.end(), {"--enter", "--wait", "50ms"});
      ASSERT_EQ(p.run(argv).exit_code, 0);
    }
    auto refused = p.run({"session", "run", "ahead", "--timeout", hang_limit_secs() + "s", "--", "echo ran"});
    EXPECT_EQ(refused.exit_code, 75) << refused.out << refused.err;
    auto asked = p.run({"session", "wait", "ahead", "--until", "Name\\?", "--timeout", hang_limit_secs() + "s"});
    EXPECT_EQ(asked.exit_code, 0) << asked.out << asked.err;
    EXPECT_EQ(p.run({"session", "send", "ahead", "bob", "--enter"}).exit_code, 0);
    auto x = parse(p.run({"--json", "session", "run", "ahead", "--timeout", hang_limit_secs() + "s", "--", "echo \"x=$x\"; x="}));
    EXPECT_EQ(x.value("output", ""), "x=bob\n") << x.dump();
  }
  EXPECT_EQ(p.run({"session", "close", "ahead"}).exit_code, 0);
}

// A responder with an empty pattern would answer every line, one of blanks nearly every line: refused
// before anything is opened.
TEST(SessionEndToEnd, AResponderWithoutAPatternIsRefused) {
  RemotePelk p;
  for (std::string rule : {"=>hello", "  =>x", "\t =>x"}) {
    for (bool no_daemon : {false, true}) {
      SCOPED_TRACE(rule + (no_daemon ? " without daemon" : ""));
      std::vector<std::string> argv = {"session", "open", "web", "--respond", rule};
      if (no_daemon) argv.insert(argv.begin(), "--no-daemon");
      auto r = p.run(argv);
      EXPECT_EQ(r.exit_code, 64) << r.out << r.err;
      EXPECT_NE(r.err.find("--respond needs a pattern before '=>'"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(p.run({"session", "list"}).out, "no open sessions\n");
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

// The pids of the control-mode clients attached to a tmux session (the test server runs on this host).
std::vector<pid_t> control_clients(const Sshd& sshd, const std::string& tmux) {
  auto r = run_process(
      sshd.tmux_argv({"list-clients", "-t", "=" + tmux, "-F", "#{client_control_mode} #{client_pid}"}));
  std::vector<pid_t> pids;
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto lf = r.out.find('\n', start);
    std::string line = r.out.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (line.starts_with("1 ")) pids.push_back(static_cast<pid_t>(std::stol(line.substr(2))));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return pids;
}

// A persistent session whose control client goes (killed on the host) is detached, not ended: its
// shell lives on in tmux and the next call reattaches it.
TEST(SessionEndToEnd, PersistentSessionOutlivesItsControlClient) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  RemotePelk p;
  const std::string name = "cc" + std::to_string(::getpid());
  ASSERT_EQ(p.run({"session", "open", "web", "--name", name, "--persist"}).exit_code, 0);
  auto set = parse(p.run({"--json", "session", "run", name, "--", "KEPT=yes; echo set"}));
  EXPECT_EQ(set.value("output", ""), "set\n") << set.dump();
  auto clients = control_clients(p.sshd(), "pelk-" + name);
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(::kill(clients[0], SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] {
    auto list = Json::parse(p.run({"--json", "session", "list"}).out, nullptr, false);
    return list.is_array() && list.size() == 1 && list[0].value("state", "") == "disconnected";
  }, std::chrono::milliseconds(100))) << p.run({"session", "list"}).out;
  auto back = parse(p.run({"--json", "session", "run", name, "--", "echo kept=$KEPT"}));
  EXPECT_EQ(back.value("output", ""), "kept=yes\n") << back.dump();
  EXPECT_NE(back.dump().find("reattached to persistent session"), std::string::npos) << back.dump();
  EXPECT_EQ(control_clients(p.sshd(), "pelk-" + name).size(), 1u);
  EXPECT_EQ(p.run({"session", "close", name}).exit_code, 0);
}

// A --persist session lives in tmux on the host: after the daemon dies, the next call by name
// reattaches it with its shell state intact; close kills the tmux session and drops its record.
TEST(SessionEndToEnd, PersistentSessionSurvivesTheDaemon) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  RemotePelk p;
  const std::string name = "keep" + std::to_string(::getpid());
  auto opened = p.run({"--json", "session", "open", "web", "--name", name, "--persist"});
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  EXPECT_TRUE(parse(opened).value("persistent", false)) << opened.out;
  auto set = parse(p.run({"--json", "session", "run", name, "--", "KEPT=yes; echo set"}));
  EXPECT_EQ(set.value("output", ""), "set\n") << set.dump();
  EXPECT_EQ(set.value("exit_code", -1), 0) << set.dump();

  p.kill_daemon();
  // The dead daemon's control client does not stay attached.
  EXPECT_TRUE(wait_until([&] { return control_clients(p.sshd(), "pelk-" + name).empty(); }));
  auto listed = p.run({"session", "list"});
  EXPECT_NE(listed.out.find(" name=" + name + "  host=web  owner=default  persistent  state=detached"),
            std::string::npos)
      << listed.out;

  auto back = parse(p.run({"--json", "session", "run", name, "--", "echo kept=$KEPT"}));
  EXPECT_EQ(back.value("output", ""), "kept=yes\n") << back.dump();
  EXPECT_EQ(back.value("exit_code", -1), 0) << back.dump();
  std::string events = back.contains("events") ? back["events"].dump() : "";
  EXPECT_NE(events.find("reattached to persistent session (tmux pelk-" + name + ")"), std::string::npos) << back.dump();

  // A daemon that stops detaches the session; its shell lives on for the next daemon.
  auto stopped = p.run({"daemon", "stop", "--force"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(wait_until([&] { return control_clients(p.sshd(), "pelk-" + name).empty(); }));
  auto third = parse(p.run({"--json", "session", "run", name, "--", "echo still=$KEPT"}));
  EXPECT_EQ(third.value("output", ""), "still=yes\n") << third.dump();

  auto close = p.run({"session", "close", name});
  EXPECT_EQ(close.exit_code, 0) << close.out << close.err;
  auto gone = run_process(p.sshd().tmux_argv({"has-session", "-t", "=pelk-" + name}));
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(read_file(p.path() / "sessions" / "persistent.json"), "[]");
}

// Persistent sessions of one host opened and closed side by side: every call answers, none waits on
// another for ever, and the host's tmux server lives on with the sessions that were not closed.
TEST(SessionEndToEnd, PersistentSessionsOpenedAndClosedSideBySideAllAnswer) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  RemotePelk p;
  const std::string tag = std::to_string(::getpid());
  auto name = [&](int i) { return "side" + tag + "_" + std::to_string(i); };
  ASSERT_EQ(p.run({"session", "open", "web", "--name", name(0), "--persist"}).exit_code, 0);
  for (int round = 0; round < 3; ++round) {
    // Two opens beside the close of the session the round before opened last.
    const int first = 1 + round * 2;
    std::vector<std::future<ProcessResult>> calls;
    for (int i = first; i < first + 2; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        return p.run({"session", "open", "web", "--name", name(i), "--persist"});
      }));
    }
    calls.push_back(std::async(std::launch::async, [&, round] {
      return p.run({"session", "close", name(round == 0 ? 0 : first - 1)});
    }));
    for (auto& call : calls) {
      auto r = call.get();
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
  }
  // Left open: 1, 3, 5 and 6 (0, 2 and 4 were closed in turn).
  for (int i : {1, 3, 5, 6}) {
    auto ran = parse(p.run({"--json", "session", "run", name(i), "--", "echo alive"}));
    EXPECT_EQ(ran.value("output", ""), "alive\n") << name(i) << " " << ran.dump();
    EXPECT_EQ(run_process(p.sshd().tmux_argv({"has-session", "-t", "=pelk-" + name(i)})).exit_code, 0) << name(i);
    EXPECT_EQ(p.run({"session", "close", name(i)}).exit_code, 0) << name(i);
  }
  for (int i : {0, 2, 4}) {
    EXPECT_NE(run_process(p.sshd().tmux_argv({"has-session", "-t", "=pelk-" + name(i)})).exit_code, 0) << name(i);
  }
}

}  // namespace
}  // namespace pelk::test
