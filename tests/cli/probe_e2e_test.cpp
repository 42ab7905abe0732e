// pelk status, perf, diag and logs end to end: the real binary and daemon against a real sshd,
// in text and JSON, on a good host and on one whose port is closed.
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"

namespace pelk::test {
namespace {

// Runs pelk's read-only inspection commands against one RemotePelk shared by the whole suite, so
// its sshd, data folder and saved hosts are set up once. The suite setup builds it and the
// teardown destroys it; in between, the tests reach it through p(). Each test runs the binary and
// compares exit code, standard output and standard error, usually once as text and once as parsed
// JSON. No test changes the saved hosts or needs another to have run first, and a new test should
// keep it that way.
class ProbeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pelk_ = std::make_unique<RemotePelk>();
    // add_host passes --no-test, so a host that cannot be reached can still be saved. The port has
    // to be nonzero: 0 would stand for the real server's port.
    pelk_->add_host("closed", 1);  // nothing listens on port 1 of the loopback
  }
  // The pointer is static, so without this reset the daemon and the server would last until static
  // destruction at program exit. The RemotePelk destructor stops the daemon.
  static void TearDownTestSuite() { pelk_.reset(); }
  // Valid only between the suite's setup and teardown; outside them the pointer is null.
  static RemotePelk& p() { return *pelk_; }

 private:
  static inline std::unique_ptr<RemotePelk> pelk_;
};

TEST_F(ProbeEndToEnd, StatusTextAndJson) {
  auto text = p().run({"status", "web", "--top", "3"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("web  Debian GNU/Linux 12 (bookworm) (linux ")) << text.out;
  // The newline before each label ties it to the start of a line, so the same word inside another
  // line does not count. The order of the sections is not checked.
  for (const char* line : {"\ncpu   ", "\nmem   ", "\ndisk  /  ", "\ntop cpu:\n", "\ntop mem:\n", "\nprocs "}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }

  // Checked both ways: the two named sections are there, and cpu and top_cpu are left out. The
  // host and os fields stay whatever --only selects.
  auto json = p().run({"--json", "status", "web", "--only", "disk,mem"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto status = Json::parse(json.out);
  EXPECT_EQ(status["host"], "web");
  EXPECT_EQ(status["os"]["kind"], "linux");
  EXPECT_TRUE(status.contains("mem"));
  EXPECT_TRUE(status.contains("disks"));
  EXPECT_FALSE(status.contains("cpu"));
  EXPECT_FALSE(status.contains("top_cpu"));
  EXPECT_EQ(status["services_checked"], false);
  EXPECT_TRUE(status["collected_at"].is_string());

  // The server's user is root: --sudo reads no secret and probes without sudo.
  auto sudo = p().run({"--json", "status", "web", "--sudo", "--only", "ports"});
  ASSERT_EQ(sudo.exit_code, 0) << sudo.err;
  EXPECT_FALSE(Json::parse(sudo.out).contains("notes"));

  // In this process, without a daemon, the answer is the same kind of report.
  auto in_process = p().run({"--no-daemon", "--json", "status", "web", "--only", "cpu"});
  ASSERT_EQ(in_process.exit_code, 0) << in_process.err;
  EXPECT_TRUE(Json::parse(in_process.out).contains("cpu"));
}

TEST_F(ProbeEndToEnd, StatusOverSeveralHostsKeepsTheFailedOne) {
  // The failed host is named and its code is the command's, as exec does with several hosts.
  auto text = p().run({"status", "web,closed", "--only", "mem"});
  EXPECT_EQ(text.exit_code, 69) << text.err;
  EXPECT_TRUE(text.out.starts_with("web  ")) << text.out;
  EXPECT_NE(text.out.find("\n\n=== closed (error) ===\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\n\n")) << text.out;
  // Among several hosts the failure is part of the report on standard output, so standard error
  // stays empty. The same host asked alone, at the end of this test, reports on standard error
  // instead.
  EXPECT_EQ(text.err, "");

  auto json = p().run({"--json", "status", "web,closed", "--only", "mem"});
  EXPECT_EQ(json.exit_code, 69) << json.err;
  auto list = Json::parse(json.out);
  // Stops here when the size is wrong, because indexing past the end of a non-const JSON array
  // would add nulls and blur the failure. The entries follow the order on the command line.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["host"], "web");
  EXPECT_EQ(list[1]["host"], "closed");
  EXPECT_EQ(list[1]["error"]["code"], "CONNECT");

  // Naming a host twice is accepted and is no failure.
  auto both_good = p().run({"--json", "status", "web,web", "--only", "mem"});
  EXPECT_EQ(both_good.exit_code, 0) << both_good.err;

  auto alone = p().run({"status", "closed"});
  EXPECT_EQ(alone.exit_code, 69) << alone.err;
  EXPECT_TRUE(alone.err.starts_with("error[CONNECT]: ")) << alone.err;
}

TEST_F(ProbeEndToEnd, PerfWithASmallInterval) {
  // A duration of 1s at an interval of 0.5s gives 1 / 0.5 = 2 samples, the count expected in the
  // text heading, in "samples" and in the length of "series".
  auto text = p().run({"perf", "web", "--duration", "1s", "--interval", "0.5s"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("web  2 samples every 0.5s (linux)\nmetric                   min       avg       p95"
                                   "       max\n"))
      << text.out;
  EXPECT_NE(text.out.find("\ncpu_pct  "), std::string::npos) << text.out;

  auto json = p().run({"--json", "perf", "web", "--duration", "1s", "--interval", "0.5s", "--series"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto perf = Json::parse(json.out);
  EXPECT_EQ(perf["os"], "linux");
  EXPECT_EQ(perf["interval_secs"], 0.5);
  EXPECT_EQ(perf["samples"], 2);
  EXPECT_EQ(perf["series"].size(), 2u);
  EXPECT_TRUE(perf["summary"].contains("mem_used_pct"));

  // A duration that does not parse is a usage error, 64, and not a connection or remote failure.
  auto bad = p().run({"perf", "web", "--duration", "soon"});
  EXPECT_EQ(bad.exit_code, 64) << bad.err;
}

TEST_F(ProbeEndToEnd, DiagOfAGoodHostAndOfAClosedPort) {
  auto json = p().run({"--json", "diag", "web"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto report = Json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // Json is ordered_json, so items() yields the keys as they were printed and this pins their
  // order as well as their names. A plain nlohmann::json would sort them and the comparison would
  // fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "healthy", "findings", "recent_errors", "perf_5s", "status"}));
  EXPECT_EQ(report["host"], "web");
  EXPECT_TRUE(report["healthy"].is_boolean());
  EXPECT_TRUE(report["perf_5s"].contains("cpu_pct"));
  EXPECT_EQ(report["status"]["os"]["kind"], "linux");
  // An upper bound only, since the number of entries depends on the machine.
  EXPECT_LE(report["status"]["top_cpu"].size(), 5u);
  // The findings sit at the top level of the report and are not repeated in the embedded status.
  EXPECT_FALSE(report["status"].contains("findings"));

  auto text = p().run({"diag", "web"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("web: ")) << text.out;
  EXPECT_NE(text.out.find("\n\nweb  Debian GNU/Linux 12"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nperf (5s avg): cpu "), std::string::npos) << text.out;

  auto closed = p().run({"diag", "closed"});
  EXPECT_EQ(closed.exit_code, 69) << closed.err;
  EXPECT_TRUE(closed.err.starts_with("error[CONNECT]: ")) << closed.err;
  // With --json the error object goes to standard output, while the exit code stays the same as in
  // text.
  auto closed_json = p().run({"--json", "diag", "closed"});
  EXPECT_EQ(closed_json.exit_code, 69);
  EXPECT_EQ(Json::parse(closed_json.out)["error"]["code"], "CONNECT");
}

TEST_F(ProbeEndToEnd, LogsWithAFilter) {
  TempDir dir;  // the server runs on this machine: the log file is read there
  const auto log = dir.write("app.log", "boot ok\nERROR disk full\nwarn slow\nerror: it's 'quoted'\n");
  // Two lines hold the word, "ERROR disk full" and the last one, in different case. --tail 1
  // leaves the last, so this passes whether or not the match heeds case.
  auto text = p().run({"logs", "web", "--file", log.string(), "--grep", "error", "--tail", "1"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "error: it's 'quoted'\n");

  // The pattern's single quotes would end a single-quoted shell argument early, so a match shows
  // they reached the search intact.
  auto quoted = p().run({"--json", "logs", "web", "--file", log.string(), "--grep", "it's 'quoted'"});
  ASSERT_EQ(quoted.exit_code, 0) << quoted.err;
  auto result = Json::parse(quoted.out);
  EXPECT_EQ(result["stdout"]["text"], "error: it's 'quoted'\n");
  // A missing or null hint is fine when lines matched; only a text would be wrong. The contains()
  // test comes first because operator[] would insert the key.
  EXPECT_FALSE(result.contains("hint") && result["hint"].is_string());

  // If a shell expanded this pattern, touch would create "owned" in the local folder, since the
  // server runs on this machine. The search must instead take it literally, find nothing and still
  // exit 0.
  auto none = p().run({"--json", "logs", "web", "--file", log.string(), "--grep",
                         "$(touch " + shell_quote((dir.path() / "owned").string()) + ")"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(Json::parse(none.out)["hint"], "no matching lines");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "owned"));

  // A file that cannot be read is an error, never "no matching lines".
  const std::string missing = (dir.path() / "nonexistent.log").string();
  auto gone = p().run({"logs", "web", "--file", missing, "--grep", "error"});
  EXPECT_EQ(gone.exit_code, 66);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "error[NOT_FOUND]: " + missing + ": no such file on web\n");
  // A folder exists but cannot be read as a log, so it gets 125 where the missing file got 66.
  auto folder = p().run({"--json", "logs", "web", "--file", dir.path().string()});
  EXPECT_EQ(folder.exit_code, 125);
  EXPECT_EQ(Json::parse(folder.out)["error"]["message"], dir.path().string() + ": is a directory on web");

  // Without --file the journal is searched, and the hint then names the time window that was
  // covered, here with no --since given.
  auto journal = p().run({"--json", "logs", "web", "--grep", "no-such-line-anywhere-42"});
  ASSERT_EQ(journal.exit_code, 0) << journal.err;
  EXPECT_EQ(Json::parse(journal.out)["hint"], "no matching lines in the last 24h");

  auto both = p().run({"logs", "web", "--unit", "x", "--file", "/y"});
  EXPECT_EQ(both.exit_code, 64);
  EXPECT_EQ(both.err, "error[USAGE]: use either --unit or --file\n");
  // The file exists and is readable, so the refusal comes from the option combination alone.
  auto since = p().run({"logs", "web", "--file", log.string(), "--since", "1h"});
  EXPECT_EQ(since.exit_code, 64);
  EXPECT_NE(since.err.find("--since/--priority filter the system journal; they do not apply to --file"),
            std::string::npos)
      << since.err;
}

}  // namespace
}  // namespace pelk::test
