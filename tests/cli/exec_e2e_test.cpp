// pelk exec end to end: the real binary, its daemon (or the engine in process) and a real sshd.
// Exit codes, text and JSON answers, and what a run leaves in the audit trail and event log.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/log/audit_log.h"
#include "core/text/shell_quote.h"
#include "support/held_port.h"

namespace pelk::test {
namespace {

TEST(ExecEndToEnd, RemoteOutcomesInTextAndJson) {
  RemotePelk p;
  auto r = p.run({"exec", "web", "--", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "out\n");
  // The first connection reports the key it trusted, once.
  EXPECT_TRUE(r.err.starts_with("err\n[pelk] new host key for web trusted on first use: SHA256:")) << r.err;
  EXPECT_NE(r.err.find("\n[pelk] exit=3 time="), std::string::npos) << r.err;
  r = p.run({"exec", "web", "--", "echo err >&2; exit 3"});
  EXPECT_TRUE(r.err.starts_with("err\n[pelk] exit=3 time=")) << r.err;

  // One host: one JSON object on one line; two hosts: an array in selector order.
  auto one = p.run({"--json", "exec", "web", "--", "echo hi"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.err, "");
  auto value = Json::parse(one.out);
  ASSERT_TRUE(value.is_object()) << one.out;
  EXPECT_EQ(value["host"], "web");
  EXPECT_EQ(value["exit_code"], 0);
  EXPECT_EQ(value["stdout"]["text"], "hi\n");
  EXPECT_EQ(value["execution_state"], "completed");

  p.add_host("web2");
  auto two = p.run({"--json", "exec", "web2,web", "--", "exit 4"});
  EXPECT_EQ(two.exit_code, 4) << two.err;
  auto list = Json::parse(two.out);
  ASSERT_TRUE(list.is_array()) << two.out;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["host"], "web2");
  EXPECT_EQ(list[1]["host"], "web");

  auto timed = p.run({"exec", "web", "--timeout", "1s", "--", "sleep 300"});
  EXPECT_EQ(timed.exit_code, 124) << timed.err;
  EXPECT_NE(timed.err.find("hint: stopped after 1s"), std::string::npos) << timed.err;
}

// Our known_hosts cannot take a key (the null device stands there): the first-seen key still
// serves the connection, and the notice says it was not saved, on each connection anew.
TEST(ExecEndToEnd, AFirstSeenKeyThatCannotBeSavedServesItsConnectionAndSaysSo) {
  RemotePelk p;
  std::filesystem::create_symlink("/dev/null", p.path() / "known_hosts");
  const std::string notice = "[pelk] new host key for web accepted for this connection but NOT saved (known_hosts not "
                             "writable): SHA256:";
  // Without the daemon each run is a connection of its own.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args{"--no-daemon", "exec", "web", "--", "echo hi"};
    if (json) args.insert(args.begin(), "--json");
    auto r = p.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (json) {
      auto value = Json::parse(r.out);
      EXPECT_TRUE(value.value("host_key", std::string()).starts_with(notice.substr(7))) << r.out;
    } else {
      EXPECT_EQ(r.out, "hi\n");
      EXPECT_TRUE(r.err.starts_with(notice)) << r.err;
    }
  }
  auto tested = p.run({"--no-daemon", "--json", "host", "test", "web"});
  ASSERT_EQ(tested.exit_code, 0) << tested.err;
  const std::string note = Json::parse(tested.out).value("host_key", std::string());
  EXPECT_TRUE(note.starts_with("new host key trusted on first use: SHA256:")) << tested.out;
  EXPECT_TRUE(note.ends_with(" (NOT saved: known_hosts is not writable)")) << tested.out;
}

TEST(ExecEndToEnd, SignalsUndeclaredBytesAndWaits) {
  RemotePelk p;
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);  // the host key is trusted from here on
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_part;
  };
  const Case cases[] = {
      // A signal the protocol has no name for arrives as a custom name: still 128 + its number.
      {{"exec", "web", "--", "kill -USR2 $$"}, 140, "", "signal=Custom(\"USR2\")"},
      // A name outside the table counts as KILL: OpenSSH reports XCPU and BUS as "SIG@openssh.com".
      {{"exec", "web", "--", "kill -XCPU $$"}, 137, "", "signal=Custom(\"SIG@openssh.com\")"},
      {{"exec", "web", "--", "kill -BUS $$"}, 137, "", "signal=Custom(\"SIG@openssh.com\")"},
      // Bytes that merely start like UTF-16 are kept, and the note says so.
      {{"exec", "web", "--", "printf '\\377\\376x\\n'"}, 0, "\xEF\xBF\xBD\xEF\xBF\xBDx\n",
       "[pelk] hint: output began with a UTF-16 byte-order mark but does not read as UTF-16"},
      // UTF-16 text that reads without loss is decoded, and named.
      {{"exec", "web", "--", "printf '\\377\\376h\\000i\\000\\n\\000'"}, 0, "hi\n",
       "[pelk] hint: output was not UTF-8 and was decoded as utf-16le"},
      // A limit under a second is told in milliseconds, never as "0s".
      {{"exec", "web", "--timeout", "500ms", "--", "sleep 300"}, 124, "", "hint: stopped after 500ms; "},
      // --no-wait with --yield waits as --yield alone does.
      {{"exec", "web", "--no-wait", "--yield", "30s", "--", "true"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = p.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.args[2] != "--no-wait") {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST(ExecEndToEnd, FailuresBeforeTheCommandRuns) {
  RemotePelk p;
  HeldClosedPort closed;
  p.add_host("closed", closed.port());
  TempDir keys;
  p.add_host("badkey", 0, generate_key(keys.path() / "stranger").string());
  // A 1 GiB input (sparse: it takes no room) is refused at once, not sent until the line breaks.
  const auto big = keys.path() / "big.bin";
  std::filesystem::resize_file(keys.write("big.bin", ""), std::uintmax_t{1} << 30);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string code;
    std::string message_part;
  };
  const Case cases[] = {
      {{"exec", "webb", "--", "true"}, 66, "NOT_FOUND", "unknown host alias 'webb' (did you mean web?)"},
      {{"exec", "closed", "--", "true"}, 69, "CONNECT", "Connection refused"},
      {{"exec", "badkey", "--", "true"}, 77, "AUTH", "[badkey]"},
      {{"exec", "web", "--stdin-file", big.string(), "--", "cat"}, 64, "USAGE",
       "the input for the command is larger than 134217728 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = p.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error[" + c.code + "]: ")) << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nhint: "), std::string::npos) << r.err;

    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    auto j = p.run(json_args);
    EXPECT_EQ(j.exit_code, c.exit_code);
    auto error = Json::parse(j.out)["error"];
    EXPECT_EQ(error["code"], c.code);
    EXPECT_NE(error["message"].get<std::string>().find(c.message_part), std::string::npos) << j.out;
  }
}

TEST(ExecEndToEnd, AChangedHostKeyIsRefusedUntilTheUserTrustsIt) {
  RemotePelk p;
  TempDir keys;
  std::string other = read_file(generate_key(keys.path() / "other").string() + ".pub");
  other = other.substr(0, other.rfind(' '));
  const std::string stale = "[" + p.sshd().host() + "]:" + std::to_string(p.sshd().port()) + " " + other + "\n";
  p.home().dir().write("known_hosts", stale);

  auto r = p.run({"exec", "web", "--", "true"});
  EXPECT_EQ(r.exit_code, 78) << r.err;
  EXPECT_TRUE(r.err.starts_with("error[HOST_KEY_MISMATCH]: ")) << r.err;

  // A byte that is not UTF-8 elsewhere in the file changes nothing: the recorded key still decides.
  const std::string latin1 = "# d\xe9mo\n" + stale;
  p.home().dir().write("known_hosts", latin1);
  r = p.run({"exec", "web", "--", "true"});
  EXPECT_EQ(r.exit_code, 78) << r.err;
  EXPECT_EQ(read_file(p.path() / "known_hosts"), latin1);
  p.home().dir().write("known_hosts", stale);

  // Without a terminal the key is shown but not recorded.
  auto shown = p.run({"--json", "host", "trust", "web"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  auto key = Json::parse(shown.out);
  EXPECT_EQ(key["trusted"], false);
  const std::string fingerprint = key["presented_fingerprint"];
  auto refused = p.run({"host", "trust", "web", "--fingerprint", fingerprint});
  EXPECT_EQ(refused.exit_code, 64) << refused.err;
  EXPECT_NE(refused.err.find("pelk host trust web --fingerprint " + fingerprint), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(p.path() / "known_hosts"), stale);

  // The user confirmed it in advance.
  auto trusted = p.run({"host", "trust", "web", "--fingerprint", fingerprint}, "", {{"PELK_ALLOW_TRUST", "1"}});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  auto after = p.run({"exec", "web", "--", "echo ok"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "ok\n");
}

TEST(ExecEndToEnd, AFullQueueAnswersBusyBeforeSending) {
  RemotePelk p("exec_concurrency = 1\nexec_queue_limit = 0\n");
  auto started = p.run({"exec", "web", "--no-wait", "--id", "long", "--", "echo started-and-running; sleep 300"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // From here on the command runs on the host and holds the only slot.
  p.wait_for_output("long", "started");
  auto busy = p.run({"exec", "web", "--", "touch /tmp/never"});
  EXPECT_EQ(busy.exit_code, 75) << busy.err;
  EXPECT_TRUE(busy.err.starts_with("error[BUSY]: ")) << busy.err;
  EXPECT_EQ(p.run({"op", "cancel", "long"}).exit_code, 0);
  EXPECT_EQ(p.run({"op", "wait", "long"}).exit_code, 130);
}

// A command the host cannot take is refused before anything is sent, with a hint: one longer than
// the server takes in one request would make it drop the shared connection with every command
// running on it, and one longer than the host's shell takes as its one argument (Linux: 128 KiB
// with its ending NUL) would fail there with exit 1, told from the command's own by nobody. A
// command that fits still runs, up to the last byte, and the command already running on the
// connection finishes well.
TEST(ExecEndToEnd, ACommandTooLongForTheHostIsRefusedAndOthersRunOn) {
  RemotePelk p;
  TempDir marks("pelk-long-cmd");
  const auto started = marks.path() / "started";
  const auto go = marks.path() / "go";
  ProcessResult running;
  std::thread first([&] {
    running = p.run({"exec", "web", "--",
                     "touch " + shell_quote(started.string()) + "; while [ ! -e " + shell_quote(go.string()) +
                         " ]; do sleep 0.05; done; echo done"});
  });
  // However the test ends, the first command is let go and waited for: a thread left joinable
  // would end the program, and every fixture's clean-up with it.
  struct LetGo {
    std::thread& thread;
    std::filesystem::path go;
    ~LetGo() {
      std::ofstream(go.string()) << "";
      if (thread.joinable()) thread.join();
    }
  } let_go{first, go};
  const bool began = wait_until([&] { return std::filesystem::exists(started); });

  // pelk's own arguments may hold at most 128 KiB each: a long command comes as several words,
  // ": WORD WORD ...; echo fits", `size` bytes in all.
  auto command = [](std::size_t size) {
    const std::string tail = " ; echo fits";
    std::vector<std::string> args{"exec", "web", "--", ":"};
    std::size_t left = size - 1 - tail.size();
    while (left > 0) {
      const std::size_t word = std::min<std::size_t>(left - 1, 60000);
      args.push_back(std::string(word, 'x'));
      left -= word + 1;
    }
    args.push_back(";");
    args.push_back("echo fits");
    return args;
  };
  auto sent_size = [](const std::string& err) -> std::size_t {
    const std::string mark = "command too long: ";
    const auto at = err.find(mark);
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + mark.size()));
  };
  // What the wrapper adds to a command of these bytes, read from a refusal's count.
  const std::size_t probe = 300000;
  auto refused = p.run(command(probe));
  ASSERT_GT(sent_size(refused.err), probe) << refused.err;
  const std::size_t wrapper = sent_size(refused.err) - probe;
  const std::size_t limit = 131071;

  struct Case {
    const char* name;
    std::size_t size;  // as sent, wrapper included
    bool runs;
  } cases[] = {
      {"three hundred thousand bytes", probe + wrapper, false},
      {"130 KiB", 130 * 1024, false},
      {"one byte over the argument limit", limit + 1, false},
      {"the argument limit", limit, true},
      {"a hundred thousand bytes", 100000, true},
  };
  std::vector<ProcessResult> results;
  for (const auto& c : cases) results.push_back(p.run(command(c.size - wrapper)));
  std::ofstream(go.string()) << "";
  first.join();
  ASSERT_TRUE(began);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ProcessResult& r = results[i];
    SCOPED_TRACE(c.name);
    if (c.runs) {
      EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
      EXPECT_EQ(r.out, "fits\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 64) << r.err.substr(0, 500);
    EXPECT_NE(r.err.find(fmt::format("error[USAGE]: [web] command too long: {} bytes as sent, and the host's shell "
                                     "takes at most 131071 as its one argument",
                                     c.size)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("hint: send a long script on standard input (`pelk exec H --stdin-file script.sh -- "
                         "sh`)"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(running.exit_code, 0) << running.err;
  EXPECT_EQ(running.out, "done\n");
}

// A host edit drops the host's pooled connection only when it changed what the connection was made
// with: a note or a tag leaves it for the next command, a setting the login uses does not.
TEST(ExecEndToEnd, AHostEditOfANoteOrTagsKeepsThePooledConnection) {
  RemotePelk p;
  const struct {
    std::vector<std::string> edit;
    bool connects_anew;
  } cases[] = {
      {{"--note", "hello"}, false},
      {{"--add-tag", "db"}, false},
      {{"--note", "again", "--rm-tag", "db"}, false},
      {{"--compression", "yes"}, true},
  };
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.edit));
    const std::size_t before = p.events("connect").size();
    std::vector<std::string> args{"host", "edit", "web"};
    args.insert(args.end(), c.edit.begin(), c.edit.end());
    auto edited = p.run(args);
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
    auto status = p.run({"--json", "daemon", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const Json connections = Json::parse(status.out).value("connections", Json::array());
    EXPECT_EQ(connections.size(), c.connects_anew ? 0u : 1u) << status.out;
    auto next = p.run({"exec", "web", "--", "echo ran"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out, "ran\n");
    EXPECT_EQ(p.events("connect").size(), before + (c.connects_anew ? 1u : 0u));
  }
}

TEST(ExecEndToEnd, InProcessAnswersAsTheDaemonDoes) {
  RemotePelk p;
  ASSERT_EQ(p.run({"--no-daemon", "host", "test", "web"}).exit_code, 0);  // the key is on record from here on
  const std::vector<std::vector<std::string>> calls = {
      {"exec", "web", "--", "echo out; echo err >&2; exit 3"},
      {"exec", "webb", "--", "true"},
      {"--json", "exec", "web", "--", "printf abc"},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto daemon = p.run(args);
    std::vector<std::string> local = args;
    local.insert(local.begin(), "--no-daemon");
    auto in_process = p.run(local);
    EXPECT_EQ(in_process.exit_code, daemon.exit_code);
    if (args[0] == "--json") {
      auto a = Json::parse(daemon.out), b = Json::parse(in_process.out);
      for (const char* member : {"host", "exit_code", "execution_state"}) EXPECT_EQ(a[member], b[member]) << member;
      EXPECT_EQ(a["stdout"]["text"], b["stdout"]["text"]);
    } else {
      EXPECT_EQ(in_process.out, daemon.out);
      // The timing differs; the rest of standard error does not.
      EXPECT_EQ(in_process.err.substr(0, in_process.err.find("time=")), daemon.err.substr(0, daemon.err.find("time=")));
    }
  }
}

TEST(ExecEndToEnd, AuditLineAndEventsOfADaemonExec) {
  RemotePelk p;
  auto r = p.run({"exec", "web", "--sudo", "--", "mysql --password=hunter2 -e 'select 1' || true"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pid_t daemon = p.daemon_pid();
  ASSERT_GT(daemon, 0);

  auto audit = p.audit(1);
  ASSERT_EQ(audit.size(), 1u);
  const Json& line = audit[0];
  EXPECT_EQ(line["action"], "exec");
  EXPECT_EQ(line["host"], "web");
  const std::string command = line["command"];
  EXPECT_TRUE(command.starts_with("[sudo] mysql ")) << command;
  EXPECT_EQ(command.find("hunter2"), std::string::npos) << command;
  EXPECT_EQ(line["exit_code"], 0);
  EXPECT_EQ(line["ok"], true);
  EXPECT_TRUE(line.contains("client_pid"));
  EXPECT_TRUE(line.contains("client_cwd"));

  auto execs = p.events("exec");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0]["pid"], daemon);
  EXPECT_EQ(execs[0]["host"], "web");
  EXPECT_EQ(execs[0]["ok"], true);
  EXPECT_EQ(execs[0]["state"], "completed");
  auto cli = p.events("cli");
  ASSERT_FALSE(cli.empty());
  EXPECT_EQ(cli.back()["command"], "exec");
  EXPECT_EQ(cli.back()["exit_code"], 0);
  EXPECT_NE(cli.back()["pid"], daemon);
  EXPECT_EQ(p.events("connect").size(), 1u);
  EXPECT_EQ(p.events("daemon_start").size(), 1u);
}

// The command has its answer while the daemon cannot write its audit line yet (the test holds the
// audit lock, and the daemon waits for it as long as it takes); the line comes once it can be written.
TEST(ExecEndToEnd, TheAnswerDoesNotWaitForTheAuditLine) {
  RemotePelk p;
  const std::map<std::string, std::string> wait_long{{"PELK_AUDIT_LOCK_WAIT_SECS", "3600"}};
  auto first = p.run({"exec", "web", "--", "true"}, "", wait_long);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(p.audit(1).size(), 1u);
  auto held = AuditLogLock::acquire(p.path());
  ASSERT_TRUE(held);

  auto r = p.run({"exec", "web", "--", "echo answered"}, "", wait_long);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "answered\n");
  const std::string before = read_file(p.path() / "audit.jsonl");
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << before;
  held.reset();
  auto audit = p.audit(2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["action"], "exec");
  EXPECT_EQ(audit[1]["command"], "echo answered");
  EXPECT_EQ(audit[1]["ok"], true);
  EXPECT_EQ(audit[1]["exit_code"], 0);
}

// Output past the outputs folder's cap is not saved, but the command's own exit code stands (an
// agent would otherwise run it again), and a note says how much was saved and dropped; the hint
// says why.
TEST(ExecEndToEnd, OutputPastTheFolderCapKeepsTheExitCode) {
  RemotePelk p("outputs_max_mb = 1\n");
  auto r = p.run({"exec", "web", "--", "head -c 3000000 /dev/zero | tr '\\0' a; exit 4"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("[pelk] exit=4 time="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[pelk] stdout incomplete: saved="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[pelk] hint: output is incomplete: stdout=output not saved: the outputs folder is at its cap"),
            std::string::npos)
      << r.err;
  auto json = p.run({"--json", "exec", "web", "--", "head -c 3000000 /dev/zero | tr '\\0' a; exit 4"});
  EXPECT_EQ(json.exit_code, 4) << json.err;
  auto value = Json::parse(json.out);
  EXPECT_EQ(value["exit_code"], 4);
  EXPECT_EQ(value["stdout"]["capture_error"],
            "output not saved: the outputs folder is at its cap of 1048576 bytes, held by runs still writing or just "
            "finished")
      << value["stdout"];
  EXPECT_FALSE(value["stdout"].contains("full_output_path")) << value["stdout"];
}

// Runs side by side whose outputs pass the cap together: a result that names its saved output
// finds it there; the cap saves no more for the later runs rather than delete the newest.
TEST(ExecEndToEnd, TheCapNeverDeletesOutputsJustReturned) {
  RemotePelk p("outputs_max_mb = 1\n");
  // Saved alone, under the cap: the runs after it pass the cap, and must not take it away.
  auto first = p.run({"--json", "exec", "web", "--", "head -c 400000 /dev/zero | tr '\\0' a; exit 2"});
  ASSERT_EQ(first.exit_code, 2) << first.err;
  const auto first_value = Json::parse(first.out, nullptr, false);
  ASSERT_TRUE(first_value["stdout"].contains("full_output_path")) << first.out;
  const std::filesystem::path first_file = first_value["stdout"]["full_output_path"].get<std::string>();
  constexpr int kRuns = 8;
  std::vector<ProcessResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] = p.run({"--json", "exec", "web", "--", "head -c 400000 /dev/zero | tr '\\0' b; exit 2"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 2) << r.err;
    auto value = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << r.out;
    const auto& out = value["stdout"];
    if (out.contains("full_output_path")) {
      const std::filesystem::path file = out["full_output_path"].get<std::string>();
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size(file, ec), 400000u) << file << ": " << ec.message();
    } else {
      EXPECT_TRUE(out["capture_error"].is_string()) << out;
    }
  }
  // Runs side by side may all pass the cap together and save nothing; what was saved stays.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(first_file, ec), 400000u) << first_file << ": " << ec.message();
}

}  // namespace
}  // namespace pelk::test
