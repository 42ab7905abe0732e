// Interactive sessions end to end through the real binary and a real server: the daemon holds the
// shell between calls; run proves output and exit codes with its markers, send answers a prompt,
// expect waits for a pattern, and the screen, list and close show and end the session.
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/process.h"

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
  EXPECT_NE(bad.err.find("invalid regex"), std::string::npos) << bad.err;

  auto screen = p.run({"session", "screen", "work"});
  EXPECT_EQ(screen.exit_code, 0) << screen.err;
  EXPECT_TRUE(screen.out.starts_with("[screen 200x50 cursor=")) << screen.out;
  EXPECT_NE(screen.out.find("ready-42"), std::string::npos) << screen.out;
  auto screen_json = parse(p.run({"--json", "session", "screen", "work"}));
  EXPECT_EQ(screen_json.value("cols", 0), 200);

  // A full-screen program: its screen comes back, run is refused while it holds the terminal, q quits it.
  // Each send waits for what it brings about (the pager's last line shown, then gone), not for a quiet spell.
  auto pager =
      parse(p.run({"--json", "session", "send", "work", "seq 1 500 | less", "--enter", "--until", "\\b49\\b"}));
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
      {"session", "run", "work", "--no-wait", "--", "while [ ! -e " + release + " ]; do sleep 0.05; done; echo late"});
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

  auto close = p.run({"session", "close", "work"});
  EXPECT_EQ(close.exit_code, 0) << close.err;
  EXPECT_TRUE(close.out.starts_with("session work closed (transcript: ")) << close.out;
  EXPECT_EQ(p.run({"session", "list"}).out, "no open sessions\n");
  auto after = p.run({"session", "run", "work", "--", "true"});
  EXPECT_EQ(after.exit_code, 66) << after.out << after.err;
}

TEST(SessionEndToEnd, NameTakenUnknownSessionAndEmptySend) {
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "one"}).exit_code, 0);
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
  EXPECT_NE(after.err.find("has exited"), std::string::npos) << after.err;
  // An ended session frees its name.
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "one"}).exit_code, 0);
  EXPECT_EQ(p.run({"session", "close", "one"}).exit_code, 0);
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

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
  auto third = parse(p.run({"--json", "session", "run", name, "--", "echo still=$KEPT"}));
  EXPECT_EQ(third.value("output", ""), "still=yes\n") << third.dump();

  auto close = p.run({"session", "close", name});
  EXPECT_EQ(close.exit_code, 0) << close.out << close.err;
  auto gone = run_process({"tmux", "has-session", "-t", "=pelk-" + name});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(read_file(p.path() / "sessions" / "persistent.json"), "[]");
}

}  // namespace
}  // namespace pelk::test
