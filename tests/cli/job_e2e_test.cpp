// Background jobs end to end: the real binary and daemon against a real sshd whose sessions get a
// home folder of the test's own (so the job files land there), started, read, waited for, signalled,
// listed and removed, in text and JSON; a job whose process died is found lost; bad ids, unknown
// jobs and bad arguments fail clearly and change nothing.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/held_port.h"
#include "support/openssh_word.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "store/secret_store.h"

namespace pelk::test {
namespace {

// A server whose sessions see $HOME as a folder of the test.
class JobServer {
 public:
  JobServer()
      : pelk_("", SshdOptions{.extra_config = {"SetEnv SHLVL=1 " + openssh_word("HOME=" + remote_home_.path().string())}}) {}

  RemotePelk& p() { return pelk_; }
  std::filesystem::path jobs_dir() const { return remote_home_.path() / ".pelk" / "jobs"; }
  std::filesystem::path job_file(const std::string& id, const std::string& ext) const {
    return jobs_dir() / (id + "." + ext);
  }
  std::filesystem::path record(const std::string& id) const { return pelk_.path() / "jobs" / (id + ".json"); }

 private:
  TempDir remote_home_{"pelk-remote-home"};
  RemotePelk pelk_;
};

std::string job_id_of(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("job=(j[a-z0-9]{6})"))) return m[1];
  return "";
}

// Until a file holds `text` (the remote side runs on this machine): a job writes its log after its
// start has answered.
void wait_for_text(const std::filesystem::path& path, const std::string& text) {
  ASSERT_TRUE(wait_until([&] { return read_file(path) == text; })) << path << ": " << read_file(path);
}

TEST(JobEndToEnd, StartReadWaitListRemoveInText) {
  JobServer s;
  RemotePelk& p = s.p();
  TempDir work;
  const auto go = work.path() / "go";
  // The job runs until the test lets it finish, so "running" is certain while it is looked at.
  auto start = p.run({"job", "start", "web", "--name", "build", "--", "echo hello;",
                      "while [ ! -f " + shell_quote(go.string()) + " ]; do sleep 0.1; done; echo done; exit 3"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const std::string id = job_id_of(start.out);
  ASSERT_FALSE(id.empty()) << start.out;
  EXPECT_TRUE(start.out.starts_with("command: echo hello; while [ ! -f ")) << start.out;
  EXPECT_NE(start.out.find("[pelk job=" + id + " host=web state=running next_offset="), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("[hint] `pelk job logs " + id + " --offset "), std::string::npos) << start.out;
  EXPECT_TRUE(std::filesystem::exists(s.record(id)));
  wait_for_text(s.job_file(id, "log"), "hello\n");

  auto status = p.run({"job", "status", id});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("state=running"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("command: "), std::string::npos) << status.out;

  auto early = p.run({"job", "wait", id, "--timeout", "1s", "--tail", "5"});
  EXPECT_EQ(early.exit_code, 124) << early.err;
  EXPECT_NE(early.out.find("[hint] still running after 1s (exit 124)."), std::string::npos) << early.out;

  auto first = p.run({"job", "logs", id});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "hello\n[pelk job=" + id + " state=running next_offset=6 log_bytes=6]\n");

  std::ofstream(go.string()).put('x');
  auto done = p.run({"job", "wait", id, "--timeout", "60s"});
  EXPECT_EQ(done.exit_code, 3) << done.err;
  EXPECT_EQ(done.out, "--- log tail ---\nhello\ndone\n[pelk job=" + id + " host=web state=exited exit=3 next_offset=11]\n");

  auto rest = p.run({"job", "logs", id, "--offset", "6"});
  EXPECT_EQ(rest.out, "done\n[pelk job=" + id + " state=exited exit=3 next_offset=11 log_bytes=11]\n");
  auto slice = p.run({"job", "logs", id, "--max-bytes", "3"});
  EXPECT_EQ(slice.out, "hel\n[pelk job=" + id + " state=exited exit=3 next_offset=3 log_bytes=11 more]\n");
  auto tail = p.run({"job", "logs", id, "--tail", "1"});
  EXPECT_EQ(tail.out, "done\n[pelk job=" + id + " state=exited exit=3 next_offset=11 log_bytes=11]\n");

  auto list = p.run({"job", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with(id + "  exited exit=3  host=web  started=")) << list.out;
  EXPECT_NE(list.out.find("  name=build\n"), std::string::npos) << list.out;

  auto rm = p.run({"job", "rm", id});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(rm.out, "job " + id + " removed\n");
  for (const char* ext : {"log", "exit", "pid", "killed", "env"}) EXPECT_FALSE(std::filesystem::exists(s.job_file(id, ext)));
  EXPECT_FALSE(std::filesystem::exists(s.record(id)));
  EXPECT_EQ(p.run({"job", "list"}).out, "no jobs\n");
}

TEST(JobEndToEnd, JsonEnvSecretKillAndRemoveRunning) {
  JobServer s;
  RemotePelk& p = s.p();
  {
    ScopedEnv backend("PELK_SECRET_BACKEND", "file");
    ScopedEnv master("PELK_MASTER_KEY", nullptr);
    auto store = open_secret_store(DataDir{p.path()});
    ASSERT_TRUE(store);
    ASSERT_TRUE(put_secret(*store, user_secret_name("tok"), "s3cr3t-value"));
  }
  auto start = p.run({"--json", "job", "start", "web", "--env", "GREETING=hi there", "--env-secret", "TOKEN=tok", "--",
                      "echo \"$GREETING\" \"${#TOKEN}\"; exec sleep 60"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  auto started = Json::parse(start.out);
  const std::string id = started["id"];
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["host"], "web");
  EXPECT_TRUE(started["pid"].is_number_unsigned());
  const std::string record = read_file(s.record(id));
  EXPECT_EQ(record.find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(record.starts_with("{\n  \"id\": \"" + id + "\",\n  \"host\": \"web\",\n")) << record;
  // The job writes its pid first (the start answers once it is there), then sources and deletes
  // its variables and runs the command.
  wait_for_text(s.job_file(id, "log"), "hi there 12\n");
  EXPECT_FALSE(std::filesystem::exists(s.job_file(id, "env")));  // sourced, then deleted

  auto logs = Json::parse(p.run({"--json", "job", "logs", id}).out);
  EXPECT_EQ(logs["output"], "hi there 12\n");
  EXPECT_EQ(logs["state"], "running");
  EXPECT_FALSE(logs.contains("exit_code"));
  EXPECT_FALSE(logs.contains("more"));

  // A bad signal sends nothing: the job still runs.
  auto bad = p.run({"job", "kill", id, "--signal", "K;ILL"});
  EXPECT_EQ(bad.exit_code, 64);
  EXPECT_EQ(bad.err, "error[USAGE]: bad signal 'K;ILL'\n");

  auto kill = p.run({"--json", "job", "kill", id, "--signal", "sigterm"});
  EXPECT_EQ(kill.exit_code, 0) << kill.err;
  EXPECT_EQ(Json::parse(kill.out)["id"], id) << kill.out;
  EXPECT_EQ(read_file(s.job_file(id, "killed")), "TERM\n");
  // The signalled process is gone once its parent has reaped it (which a busy init may delay).
  Json killed;
  wait_until(
      [&] {
        killed = Json::parse(p.run({"--json", "job", "status", id}).out);
        return killed["state"] != "running";
      },
      std::chrono::milliseconds(100));
  EXPECT_EQ(killed["state"], "killed") << killed;

  auto again = Json::parse(p.run({"--json", "job", "kill", id}).out);
  EXPECT_EQ(again["hint"], "job is not running; nothing was signalled");

  auto list = Json::parse(p.run({"--json", "job", "list"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "killed");
  EXPECT_TRUE(list[0]["error"].is_null());
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "name", "command", "started_at", "state", "exit_code", "error"}));

  // Removing a running job stops it first.
  auto second = Json::parse(p.run({"--json", "job", "start", "web", "--", "sleep 60"}).out);
  const std::string id2 = second["id"];
  auto rm = p.run({"--json", "job", "rm", id2});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(Json::parse(rm.out), Json::parse(R"({"id":")" + id2 + R"(","removed":true,"killed":true,"leftovers":false})"));
  auto text_rm = p.run({"job", "rm", id});
  EXPECT_EQ(text_rm.out, "job " + id + " removed\n");
}

TEST(JobEndToEnd, QuickJobsWorkingFoldersAndFailedStarts) {
  JobServer s;
  RemotePelk& p = s.p();
  // A job done before its first status is answered as exited, without the follow-up hint.
  auto quick = p.run({"--json", "job", "start", "web", "--", "echo fast; exit 4"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  auto status = Json::parse(quick.out);
  EXPECT_EQ(status["state"], "exited") << quick.out;
  EXPECT_EQ(status["exit_code"], 4);
  EXPECT_EQ(status["tail"], "fast\n");
  EXPECT_FALSE(status.contains("hint"));

  std::filesystem::create_directories(s.jobs_dir().parent_path().parent_path() / "src dir");
  auto here = p.run({"job", "start", "web", "--cwd", "~/src dir", "--", "pwd; exit 0"});
  ASSERT_EQ(here.exit_code, 0) << here.err;
  auto waited = p.run({"job", "wait", job_id_of(here.out), "--timeout", "60s"});
  EXPECT_EQ(waited.exit_code, 0);
  EXPECT_NE(waited.out.find("/src dir\n"), std::string::npos) << waited.out;

  auto missing = p.run({"job", "start", "web", "--cwd", "~/nowhere", "--env", "KEY=value", "--", "true"});
  EXPECT_EQ(missing.exit_code, 125);
  // The environment file written before the failed `cd` does not stay behind.
  for (const auto& entry : std::filesystem::directory_iterator(s.jobs_dir())) {
    EXPECT_NE(entry.path().extension(), ".env") << entry.path();
  }
  EXPECT_TRUE(missing.err.starts_with("error[REMOTE]: failed to start job: ")) << missing.err;
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
  auto list = Json::parse(p.run({"--json", "job", "list"}).out);
  EXPECT_EQ(list.size(), 2u);  // the failed start left no record
}

TEST(JobEndToEnd, DeadProcessIsFoundLostAndPruned) {
  JobServer s;
  RemotePelk& p = s.p();
  auto start = p.run({"job", "start", "web", "-q", "--", "sleep 60"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const std::string id = start.out.substr(0, start.out.size() - 1);
  ASSERT_EQ(start.out, id + "\n");
  // The job's process group goes away without an exit file or a kill mark, as after a reboot.
  const pid_t pid = std::stoi(read_file(s.job_file(id, "pid")));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  wait_until([&] { return ::kill(pid, 0) != 0; });

  auto list = Json::parse(p.run({"--json", "job", "list"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "lost");
  EXPECT_NE(read_file(s.record(id)).find("\"last_state\": \"lost\""), std::string::npos);

  auto status = p.run({"job", "status", id});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("state=lost"), std::string::npos) << status.out;

  auto prune = p.run({"job", "prune"});
  EXPECT_EQ(prune.exit_code, 0) << prune.err;
  EXPECT_EQ(prune.out, "removed 1 finished job(s)\n");
  EXPECT_FALSE(std::filesystem::exists(s.record(id)));
  EXPECT_FALSE(std::filesystem::exists(s.job_file(id, "log")));
}

// Stopping a job stops all of it, whichever shell runs its command: `job kill` sends TERM alone and
// says what outlived it, `job rm` kills what ignores TERM after the grace period, what the command
// left in the background goes with the job's removal, members in process groups of their own
// (`timeout`, `set -m`) go too, and nothing of the job's session keeps running untracked.
class JobStopEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(JobStopEndToEnd, NoMemberOutlivesKillOrRemove) {
  if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
  JobServer s;
  RemotePelk& p = s.p();
  TempDir work;
  struct Case {
    const char* name;
    const char* body;          // writes the member's pid to $M
    bool kill_first;           // `job kill` before `job rm`
    const char* after_kill;    // the state after the kill: "killed", or "running" when a member ignores TERM
    const char* rm_says;       // what `job rm` says it stopped; {pid} stands for the member's pid
    // The member started a session of its own: it is no part of the job, outlives the kill and the
    // removal, and both say so.
    bool own_session = false;
  };
  const char* const kRunning = " (it was running: killed first)";
  const char* const kLeftovers = " (it had exited; processes it left running were stopped first)";
  const Case cases[] = {
      {"ignores TERM, kill", "trap '' TERM; sleep 120 & echo $! > \"$M\"; wait", true, "running", kRunning},
      {"ignores TERM, rm", "trap '' TERM; sleep 120 & echo $! > \"$M\"; wait", false, "", kRunning},
      {"left behind, rm", "sleep 120 & echo $! > \"$M\"; exit 0", false, "", kLeftovers},
      {"timeout, kill", "timeout 150 sh -c 'echo $$ > \"$0\"; exec sleep 150' \"$M\"", true, "killed", ""},
      {"timeout, rm", "timeout 150 sh -c 'echo $$ > \"$0\"; exec sleep 150' \"$M\"", false, "", kRunning},
      {"set -m, rm", "set -m; sleep 150 & echo $! > \"$M\"; wait", false, "", kRunning},
      {"own group ignores TERM, kill",
       "timeout 150 sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 1; done' \"$M\"", true, "running",
       kRunning},
      {"own session, rm", "setsid sleep 150 & echo $! > \"$M\"; wait", false, "",
       " (it was running: killed first; pid {pid} left the job's session and runs on)", true},
      {"own session, kill", "setsid sleep 150 & echo $! > \"$M\"; wait", true, "killed", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto member_file = work.path() / ("member" + std::to_string(n++));
    const std::string body = "M=" + shell_quote(member_file.string()) + "; " + c.body;
    auto start = p.run({"job", "start", "web", "-q", "--", "exec", GetParam(), "-c", shell_quote(body)});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const std::string id = start.out.substr(0, start.out.size() - 1);
    ASSERT_TRUE(wait_until([&] { return !read_file(member_file).empty(); })) << start.out;
    const pid_t member = std::stoi(read_file(member_file));
    ASSERT_TRUE(process_runs(member));
    const Json running = Json::parse(p.run({"--json", "job", "status", id}).out);
    ASSERT_TRUE(running["pid"].is_number()) << running;
    const pid_t job = running["pid"].get<pid_t>();
    EXPECT_FALSE(session_or_group_members(job).empty());

    if (c.kill_first) {
      auto kill = p.run({"--json", "job", "kill", id});
      ASSERT_EQ(kill.exit_code, 0) << kill.err;
      const Json killed = Json::parse(kill.out);
      EXPECT_EQ(killed["id"], id) << kill.out;
      // The kill returns once the job's members are gone, or says which outlived TERM: it never
      // sends KILL by itself.
      if (std::string(c.after_kill) == "running") {
        EXPECT_TRUE(process_runs(member));
        EXPECT_EQ(killed["state"], "running") << kill.out;
        EXPECT_EQ(killed["hint"], "processes of the job outlived TERM for 5s and still run; `pelk job rm " + id +
                                      "` stops them with KILL and removes the job")
            << kill.out;
      } else {
        EXPECT_EQ(process_runs(member), c.own_session);
        if (c.own_session) {
          EXPECT_EQ(killed.value("hint", ""), "pid " + std::to_string(member) + " left the job's session and runs on")
              << kill.out;
        }
        Json status;
        wait_until([&] {
          status = Json::parse(p.run({"--json", "job", "status", id}).out);
          return status["state"] != "running";
        });
        EXPECT_EQ(status["state"], c.after_kill) << status;
      }
    }
    auto rm = p.run({"job", "rm", id});
    ASSERT_EQ(rm.exit_code, 0) << rm.err;
    std::string says = c.rm_says;
    if (auto at = says.find("{pid}"); at != std::string::npos) says.replace(at, 5, std::to_string(member));
    EXPECT_EQ(rm.out, "job " + id + " removed" + says + "\n");
    EXPECT_EQ(process_runs(member), c.own_session);
    if (c.own_session) {
      ::kill(member, SIGKILL);
      EXPECT_TRUE(wait_until([&] { return !process_runs(member); }));
    }
    EXPECT_EQ(session_or_group_members(job), std::vector<pid_t>());
    EXPECT_FALSE(std::filesystem::exists(s.record(id)));
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, JobStopEndToEnd, ::testing::Values("/bin/sh", "/bin/dash", "/bin/bash"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

// A job whose log is one 70 MB line starts, and every look at it stays within its byte limit.
TEST(JobEndToEnd, EndlessLineGivesBoundedAnswers) {
  JobServer s;
  RemotePelk& p = s.p();
  auto start = p.run({"--json", "job", "start", "web", "--", "head -c 70000000 /dev/zero | tr '\\0' a"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const std::string id = Json::parse(start.out)["id"];
  auto waited = p.run({"--json", "job", "wait", id, "--timeout", "60s", "--tail", "20"});
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  auto done = Json::parse(waited.out);
  EXPECT_EQ(done["state"], "exited");
  EXPECT_EQ(done["log_bytes"], 70000000u);
  EXPECT_EQ(done["tail"], std::string(30000, 'a'));

  auto status = p.run({"job", "status", id});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_LT(status.out.size(), 31000u);
  EXPECT_NE(status.out.find("state=exited exit=0 next_offset=70000000]"), std::string::npos);
  auto tail = p.run({"--json", "job", "logs", id, "--tail", "5", "--max-bytes", "1000"});
  EXPECT_EQ(tail.exit_code, 0) << tail.err;
  EXPECT_EQ(Json::parse(tail.out)["output"], std::string(1000, 'a'));
}

TEST(JobEndToEnd, UnreachableHostShowsItsErrorInTheList) {
  JobServer s;
  RemotePelk& p = s.p();
  HeldClosedPort closed;
  p.add_host("down", closed.port());
  std::filesystem::create_directories(p.path() / "jobs");
  std::ofstream(p.path() / "jobs" / "jabcdef.json")
      << R"({"id":"jabcdef","host":"down","command":"sleep 1","started_at":"2026-01-01T00:00:00.000Z",)"
      << R"("remote_dir":"/tmp/none","pid":1234,"last_state":"running"})";
  auto list = p.run({"job", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("jabcdef  unknown  host=down  started=2026-01-01T00:00  sleep 1  [error: "))
      << list.out;
  auto json = Json::parse(p.run({"--json", "job", "list"}).out);
  EXPECT_EQ(json[0]["error"]["code"], "CONNECT") << json;
  // The record keeps what it knew.
  EXPECT_NE(read_file(p.path() / "jobs" / "jabcdef.json").find("\"running\""), std::string::npos);
}

// A host's stored passwords typed into a job's command: the job runs the command as typed (its
// log on the host holds what it printed), while everything that shows or keeps the command (the
// start's answer, the status, the list, the record file) and the job's output show it masked, in
// text and JSON, through the daemon and in process.
TEST(JobEndToEnd, StoredPasswordsTypedInTheCommandAreMaskedWhereverTheCommandShows) {
  JobServer s;
  RemotePelk& p = s.p();
  const std::string login = "JobLoginPw41";
  const std::string sudo = "JobSudoPw41";
  for (const auto& [flag, value] : {std::pair<std::string, std::string>{"", login}, {"--sudo", sudo}}) {
    std::vector<std::string> args{"host", "set-password", "web", "--stdin"};
    if (!flag.empty()) args.push_back(flag);
    auto stored = p.run(args, value + "\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }
  const std::string command = "echo typed " + login + "; echo and " + sudo;
  const std::string shown = "echo typed ******; echo and ******";
  const auto clean = [&](const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find(login), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find(sudo), std::string::npos) << what << ": " << text;
  };

  struct Start {
    std::vector<std::string> args;
    bool json;
  };
  const Start starts[] = {
      {{"job", "start", "web", "--", command}, false},
      {{"--json", "job", "start", "web", "--", command}, true},
      {{"--no-daemon", "job", "start", "web", "--", command}, false},
  };
  std::vector<std::string> ids;
  for (const auto& start : starts) {
    SCOPED_TRACE(start.args[0]);
    auto r = p.run(start.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    clean(r.out + r.err, "start");
    const std::string id = start.json ? std::string(Json::parse(r.out)["id"]) : job_id_of(r.out);
    ASSERT_FALSE(id.empty()) << r.out;
    if (start.json) {
      EXPECT_EQ(Json::parse(r.out)["command"], shown) << r.out;
    } else {
      EXPECT_TRUE(r.out.starts_with("command: " + shown + "\n")) << r.out;
    }
    ids.push_back(id);
  }

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto waited = p.run({"job", "wait", id, "--timeout", "60s"});
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    clean(waited.out + waited.err, "wait");
    // The job ran the command as typed; what it printed reads back masked.
    EXPECT_EQ(read_file(s.job_file(id, "log")), "typed " + login + "\nand " + sudo + "\n");
    auto logs = p.run({"job", "logs", id});
    EXPECT_TRUE(logs.out.starts_with("typed ******\nand ******\n")) << logs.out;

    const std::string record = read_file(s.record(id));
    clean(record, "record");
    EXPECT_NE(record.find("\"command\": \"" + shown + "\""), std::string::npos) << record;

    for (const bool json : {false, true}) {
      std::vector<std::string> args{"job", "status", id};
      if (json) args.insert(args.begin(), "--json");
      auto status = p.run(args);
      EXPECT_EQ(status.exit_code, 0) << status.err;
      clean(status.out + status.err, "status");
      if (json) {
        EXPECT_EQ(Json::parse(status.out)["command"], shown) << status.out;
      }
    }
  }

  auto list = p.run({"job", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  clean(list.out + list.err, "list");
  auto rows = Json::parse(p.run({"--json", "job", "list"}).out);
  ASSERT_EQ(rows.size(), ids.size()) << rows;
  for (const auto& row : rows) {
    EXPECT_EQ(row["command"], shown) << row;
    clean(row.dump(), "list --json");
  }
  auto in_process = p.run({"--no-daemon", "--json", "job", "list"});
  clean(in_process.out + in_process.err, "--no-daemon list");
}

TEST(JobEndToEnd, BadIdsAndArgumentsFailClearly) {
  JobServer s;
  RemotePelk& p = s.p();
  std::filesystem::create_directories(p.path() / "jobs");
  p.home().dir().write("keep.json", "{}");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"job", "status", "jnope12"}, 66,
       "error[NOT_FOUND]: unknown job 'jnope12'\nhint: run `pelk job list --all`\n"},
      {{"job", "rm", "../keep"}, 66, "error[NOT_FOUND]: unknown job '../keep'\nhint: run `pelk job list --all`\n"},
      {{"job", "logs", "jnope12"}, 66, "error[NOT_FOUND]: unknown job 'jnope12'\nhint: run `pelk job list --all`\n"},
      {{"job", "wait", "jnope12", "--timeout", "soon"}, 64, ""},
      {{"job", "prune", "--older-than", "30d"}, 64, "error[USAGE]: duration '30d' is longer than 7 days\n"},
      {{"job", "start", "web", "--env", "A-B=1", "--", "true"}, 64, "error[USAGE]: invalid variable name 'A-B'\n"},
      {{"job", "start", "web", "--env", "1ABC=1", "--", "true"}, 64, "error[USAGE]: invalid variable name '1ABC'\n"},
      {{"job", "start", "web", "--env-secret", "9T=tok", "--", "true"}, 64,
       "error[USAGE]: invalid variable name '9T'\n"},
      {{"job", "start", "web", "--env", "NOEQ", "--env-secret", "X", "--", "true"}, 64,
       "error[USAGE]: --env must be KEY=VALUE: 'NOEQ'\n"},
      {{"job", "start", "web", "--env-secret", "T=missing", "--", "true"}, 66, ""},
  };
  for (const auto& c : cases) {
    auto r = p.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << c.args[2] << ": " << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[2];
    }
  }
  auto in_process = p.run({"--no-daemon", "job", "status", "jnope12"});
  EXPECT_EQ(in_process.exit_code, 66) << in_process.err;
  auto json = p.run({"--json", "job", "status", "jnope12"});
  EXPECT_EQ(json.exit_code, 66);
  EXPECT_EQ(Json::parse(json.out)["error"]["code"], "NOT_FOUND") << json.out;
  // Nothing was started or lost.
  EXPECT_TRUE(std::filesystem::exists(p.path() / "keep.json"));
  EXPECT_FALSE(std::filesystem::exists(s.jobs_dir()));
  EXPECT_EQ(p.run({"job", "list"}).out, "no jobs\n");
}

}  // namespace
}  // namespace pelk::test
