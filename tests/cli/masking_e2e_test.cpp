// A host's stored login and sudo passwords are masked the same on every road that shows what the
// host holds or what the user typed: exec output, file reads (also under --sudo), edit snippets,
// log lines, a recoverable operation's output, and the audit trail and event log of every one of
// those requests, through the daemon and in process.
#include <gtest/gtest.h>

#include <string>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"

namespace pelk::test {
namespace {

const std::string kLogin = "HostPassXYZ7";
const std::string kSudo = "SudoPassQRS8";

class Masking : public ::testing::Test {
 protected:
  Masking() {
    for (auto [flag, value] : {std::pair<std::string, std::string>{"", kLogin}, {"--sudo", kSudo}}) {
      std::vector<std::string> args{"host", "set-password", "web", "--stdin"};
      if (!flag.empty()) args.push_back(flag);
      auto stored = p_.run(args, value + "\n");
      EXPECT_EQ(stored.exit_code, 0) << stored.err;
    }
    file_ = (remote_.path() / "f").string();
    auto wrote = p_.run({"exec", "web", "--", "printf 'x " + kLogin + " y\\nz " + kSudo + " w\\n' > " + shell_quote(file_)});
    EXPECT_EQ(wrote.exit_code, 0) << wrote.err;
  }

  // Neither value anywhere in what a call showed.
  static void expect_clean(const ProcessResult& r, const std::string& what) {
    for (const auto& value : {kLogin, kSudo}) {
      EXPECT_EQ(r.out.find(value), std::string::npos) << what << ": " << r.out;
      EXPECT_EQ(r.err.find(value), std::string::npos) << what << ": " << r.err;
    }
  }
  // The file's two lines, masked.
  static void expect_masked_lines(const std::string& text, const std::string& what) {
    EXPECT_NE(text.find("x ****** y"), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find("z ****** w"), std::string::npos) << what << ": " << text;
  }

  RemotePelk p_;
  TempDir remote_{"pelk-remote"};  // on this machine, where the test server runs
  std::string file_;
};

TEST_F(Masking, EveryRoadMasksTheStoredPasswords) {
  auto exec = p_.run({"exec", "web", "--", "cat " + shell_quote(file_) + "; echo typed " + kLogin});
  EXPECT_EQ(exec.exit_code, 0) << exec.err;
  expect_clean(exec, "exec");
  expect_masked_lines(exec.out, "exec");
  EXPECT_NE(exec.out.find("typed ******"), std::string::npos) << exec.out;

  std::vector<std::vector<std::string>> reads{{"file", "read", "web", file_}, {"--json", "file", "read", "web", file_}};
  // A login that is not root would need a working sudo on this machine.
  if (p_.sshd().user() == "root") reads.push_back({"file", "read", "web", file_, "--sudo"});
  for (const auto& args : reads) {
    auto read = p_.run(args);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    expect_clean(read, args.back());
    expect_masked_lines(read.out, "file read");
  }

  auto edit = p_.run({"file", "edit", "web", file_, "--old", "x ", "--new", "q "});
  EXPECT_EQ(edit.exit_code, 0) << edit.err;
  expect_clean(edit, "file edit");
  EXPECT_NE(edit.out.find("q ****** y"), std::string::npos) << edit.out;
  EXPECT_NE(edit.out.find("z ****** w"), std::string::npos) << edit.out;

  auto logs = p_.run({"logs", "web", "--file", file_});
  EXPECT_EQ(logs.exit_code, 0) << logs.err;
  expect_clean(logs, "logs");
  EXPECT_NE(logs.out.find("q ****** y"), std::string::npos) << logs.out;

  auto started = p_.run({"--json", "exec", "web", "--no-wait", "--", "cat " + shell_quote(file_) + "; echo " + kSudo});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  expect_clean(started, "exec --no-wait");
  const std::string id = Json::parse(started.out).at("id");
  auto waited = p_.run({"op", "wait", id});
  expect_clean(waited, "op wait");
  EXPECT_NE(waited.out.find("z ****** w"), std::string::npos) << waited.out;

  // A failure that quotes the file (an edit whose text is not there shows none of it, so make
  // the command fail with the file as its error output).
  auto failed = p_.run({"exec", "web", "--", "cat " + shell_quote(file_) + " >&2; exit 3"});
  EXPECT_EQ(failed.exit_code, 3);
  expect_clean(failed, "failed exec");

  // In process: the same masks, the same trail.
  auto local = p_.run({"--no-daemon", "exec", "web", "--", "echo local " + kLogin});
  EXPECT_EQ(local.exit_code, 0) << local.err;
  expect_clean(local, "--no-daemon exec");
  EXPECT_NE(local.out.find("local ******"), std::string::npos) << local.out;

  // The trail holds the commands as typed, the values masked as the output was: a line for each
  // request above (the daemon writes its own after it answered), and the event log holds each one's
  // event once its line is there.
  auto trail = p_.audit(7 + reads.size());
  bool typed_command = false;
  for (const auto& record : trail) {
    const std::string line = record.dump();
    EXPECT_EQ(line.find(kLogin), std::string::npos) << line;
    EXPECT_EQ(line.find(kSudo), std::string::npos) << line;
    if (record.value("command", "").find("echo typed ******") != std::string::npos) typed_command = true;
  }
  EXPECT_TRUE(typed_command);
  const std::string events = read_file(p_.path() / "logs" / "events.jsonl");
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(events.find(kLogin), std::string::npos) << events;
  EXPECT_EQ(events.find(kSudo), std::string::npos) << events;
}

}  // namespace
}  // namespace pelk::test
