// What a send leaves behind, end to end against a real server: the audit trail records the
// session's own echo of the input (a secret masked, a password never), and a wait after a send
// reports the exit code of the command that ended, also when the send already saw it end.
#include <algorithm>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

Json parse(const ProcessResult& r) {
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out << r.err;
  return j.is_object() ? j : Json::object();
}

std::vector<Json> send_lines(const std::vector<Json>& audit) {
  std::vector<Json> out;
  for (const auto& line : audit) {
    if (line.value("action", "") == "session_send") out.push_back(line);
  }
  return out;
}

const std::string kStoredPassword = "Stored-Pa55word-42";
const std::string kTypedPassword = "hunter2-typed";

TEST(SessionSendEndToEnd, TheAuditLineIsTheSessionsOwnEchoOfTheInput) {
  RemotePelk p;
  // The host's stored login password: a secret the session knows and masks.
  ASSERT_EQ(p.run({"host", "set-password", "web", "--stdin"}, kStoredPassword + "\n").exit_code, 0);
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "in"}).exit_code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> run;  // a command run first, left waiting at its prompt
    std::vector<std::string> send;
    std::string command;
    std::string output;  // what the send's answer shows, when given
  };
  const std::vector<Case> cases = {
      {"plain text", {}, {"echo plain-words", "--enter"}, "echo plain-words [enter]", "plain-words"},
      {"a three-line paste", {}, {"echo a\necho b\necho c\n", "--paste"}, "[paste: 21 chars]", ""},
      {"a short paste with enter", {}, {"pwd", "--paste", "--enter"}, "[paste: 3 chars] [enter]", ""},
      {"keys only", {}, {"--keys", "enter"}, " [keys:enter]", ""},
      // Nothing to draw at the end of the history: the send's wait for output only runs out.
      {"an arrow key alone", {}, {"--keys", "down", "--timeout", "3s"}, " [keys:down]", ""},
      {"text with keys and enter", {}, {"echo typed", "--keys", "left", "--enter"}, "echo typed [keys:left] [enter]",
       ""},
      {"a long text keeps its enter after the cut",
       {},
       {"echo " + std::string(600, 'x'), "--enter"},
       "echo " + std::string(495, 'x') + "… [enter]",
       ""},
      {"text at a password prompt",
       {"read -s -p 'Password: ' pw; echo; echo got ${#pw}"},
       {kTypedPassword, "--enter"},
       "[13 chars withheld: password prompt] [enter]",
       "got 13"},
      {"text holding a stored secret", {}, {"echo " + kStoredPassword, "--enter"}, "echo ****** [enter]", "******"},
  };
  std::size_t sends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.run.empty()) {
      auto asked = parse(p.run({"--json", "session", "run", "in", "--timeout", "60s", "--", c.run[0]}));
      ASSERT_EQ(asked.value("state", ""), "waiting_input") << asked.dump();
      ASSERT_EQ(asked.value("prompt", ""), "password") << asked.dump();
    }
    std::vector<std::string> args = {"session", "send", "in"};
    args.insert(args.end(), c.send.begin(), c.send.end());
    auto sent = p.run(args);
    EXPECT_NE(sent.exit_code, 64) << sent.out << sent.err;
    EXPECT_NE(sent.out.find(c.output), std::string::npos) << sent.out;
    ++sends;
    std::vector<Json> lines;
    // The daemon answers before it writes the line: wait for this send's.
    wait_until([&] {
      lines = send_lines(p.audit(0));
      return lines.size() >= sends;
    });
    ASSERT_EQ(lines.size(), sends);
    EXPECT_EQ(lines.back().value("command", ""), c.command) << lines.back().dump();
    EXPECT_EQ(lines.back().value("target", ""), "in") << lines.back().dump();
  }
  // The typed password reached the shell (it counted its characters), and nothing that is kept.
  ASSERT_EQ(p.run({"session", "close", "in"}).exit_code, 0);
  // The daemon answers before it writes the close's event and line: once the line is there, both are.
  EXPECT_TRUE(wait_until([&] {
    const auto audit = p.audit(0);
    return std::any_of(audit.begin(), audit.end(),
                       [](const Json& line) { return line.value("action", "") == "session_close"; });
  }));
  const std::string log = p.run({"session", "log", "in", "--tail", "1000"}).out;
  EXPECT_NE(log.find("[input] [13 chars withheld: password prompt] [enter]"), std::string::npos) << log;
  std::vector<std::pair<std::string, std::string>> kept = {
      {"audit.jsonl", read_file(p.path() / "audit.jsonl")}, {"session log", log}};
  std::string events;
  for (const auto& line : p.home().events()) events += line + "\n";
  kept.emplace_back("event log", events);
  for (const auto& [where, text] : kept) {
    EXPECT_EQ(text.find(kTypedPassword), std::string::npos) << where << ":\n" << text;
    EXPECT_EQ(text.find(kStoredPassword), std::string::npos) << where << ":\n" << text;
  }
}

// A send with nothing to type is refused (64), yet the session's last command and its log say what
// was asked, which was nothing: the input's description comes before the refusal.
TEST(SessionSendEndToEnd, ARefusedEmptySendStillRecordsItsInput) {
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "e"}).exit_code, 0);
  ASSERT_EQ(p.run({"session", "run", "e", "--", "echo first"}).exit_code, 0);
  auto last = [&] {
    auto list = Json::parse(p.run({"--json", "session", "list"}).out, nullptr, false);
    EXPECT_TRUE(list.is_array() && list.size() == 1u) << list.dump();
    return list.is_array() && !list.empty() ? list[0].value("last", std::string("(none)")) : std::string();
  };
  ASSERT_EQ(last(), "echo first");
  struct Case {
    const char* name;
    std::vector<std::string> send;
  };
  const std::vector<Case> cases = {{"no input at all", {}}, {"an empty text", {""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(p.run({"session", "run", "e", "--", "echo first"}).exit_code, 0);
    std::vector<std::string> args = {"session", "send", "e"};
    args.insert(args.end(), c.send.begin(), c.send.end());
    auto refused = p.run(args);
    EXPECT_EQ(refused.exit_code, 64) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "error[USAGE]: nothing to send: give TEXT, --keys or --enter\n");
    // Empty: a list row leaves it out.
    EXPECT_EQ(last(), "(none)");
    // The log's last line is the refused send's input note, after the run (and the prompt the shell
    // drew after it).
    const std::string log = p.run({"session", "log", "e", "--tail", "6"}).out;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t lf = std::min(log.find('\n', at), log.size());
      std::string line = log.substr(at, lf - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) lines.push_back(line);
      at = lf + 1;
    }
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[exit 0]"), lines.end()) << log;
    EXPECT_EQ(lines.back(), "[input]") << log;
  }
}

// `session run` returns at the command's question; the answer is sent; `session wait` then reports
// the exit code of the command that ended last, whether the send returned before the end or saw it.
TEST(SessionSendEndToEnd, AWaitAfterASendReportsTheExitCode) {
  RemotePelk p;
  ASSERT_EQ(p.run({"session", "open", "web", "--name", "w"}).exit_code, 0);
  TempDir files;  // the server runs on this machine
  const std::string release = (files / "release").string();
  struct Case {
    const char* name;
    std::string command;
    int send_exit;                     // what the answering send exits with
    std::vector<std::string> then;     // a line typed after the send, when given
    int wait_exit;
  };
  const std::vector<Case> cases = {
      {"send returns before the end",
       "read -p 'Name? ' a; while [ ! -e " + shell_quote(release) + " ]; do sleep 0.05; done; (exit 7)", 124, {}, 7},
      {"send sees the end", "read -p 'Name? ' a; (exit 9)", 9, {}, 9},
      {"a line typed after the end", "read -p 'Name? ' a; (exit 9)", 9, {"(exit 4)", "--enter"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(release);
    auto asked = p.run({"session", "run", "w", "--timeout", "60s", "--", c.command});
    ASSERT_EQ(asked.exit_code, 124) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("prompt=input"), std::string::npos) << asked.out;
    EXPECT_NE(asked.out.find("`session wait` then reports the exit code"), std::string::npos) << asked.out;
    // A quiet period long enough for a starved shell to end the command it answered: "sees the
    // end" must not depend on the machine's speed.
    auto answered = p.run({"session", "send", "w", "bob", "--enter", "--wait", "5s"});
    EXPECT_EQ(answered.exit_code, c.send_exit) << answered.out << answered.err;
    if (c.send_exit != 124) {
      EXPECT_NE(answered.out.find("[pelk w done exit=" + std::to_string(c.send_exit) + "]"), std::string::npos)
          << answered.out;
    }
    if (!c.then.empty()) {
      std::vector<std::string> args = {"session", "send", "w", "--wait", "5s"};
      args.insert(args.end(), c.then.begin(), c.then.end());
      auto typed = p.run(args);
      EXPECT_EQ(typed.exit_code, c.wait_exit) << typed.out << typed.err;
    }
    files.write("release", "");
    auto waited = p.run({"session", "wait", "w", "--timeout", "60s"});
    EXPECT_EQ(waited.exit_code, c.wait_exit) << waited.out << waited.err;
    EXPECT_NE(waited.out.find("[pelk w done exit=" + std::to_string(c.wait_exit) + "]"), std::string::npos)
        << waited.out;
  }
}

}  // namespace
}  // namespace pelk::test
