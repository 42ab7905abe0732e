// The job scripts as wire texts and in real shells: the status answer's grammar and what it means,
// the exact texts sent, and the launcher, status and kill scripts run by sh, dash and bash on this
// machine against a job folder of the test's own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "engine/jobs/job_control.h"
#include "engine/jobs/job_launch.h"
#include "engine/jobs/job_status.h"
#include "support/leftover_processes.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

using test::TempDir;

// Fixes the exact shell texts sent to a host, then runs them in real shells to check that they do
// what they say. A launcher starts the job and prints its pid and a start marker; both go into the
// record, and the status and kill scripts built from it use the marker to tell the job from a
// later process with the same pid. The scripts pass state to each other through files in the
// record's remote_dir. A status script needs kJobShellHelpers put in front of it, while the
// launcher and the kill script bring their own.
JobRecord record_in(const std::string& folder, std::string id = "jtest23") {
  return JobRecord{.id = std::move(id), .host = "web", .command = "make", .started_at = "2026-01-01T00:00:00Z",
                   .remote_dir = folder, .pid = 77, .last_state = std::string("running")};
}

TEST(JobStatusAnswer, StateExitSizeAndHint) {
  const JobRecord r = record_in("/h/.pelk/jobs");
  const std::string reused_hint =
      "the job's pid now belongs to another process (the host rebooted or the job was killed externally); the job is "
      "gone";
  struct Case {
    const char* answer;
    RunState state;
    std::optional<std::int64_t> exit;
    std::uint64_t bytes;
    bool hint;
  };
  // A numeric EXIT outranks KILLED and RUNNING, KILLED outranks REUSED, and an answer with none of
  // them means Lost. An EXIT that is no number counts as absent, so "EXIT:abc" with RUNNING is
  // still running. A blank or negative size reads as 0 and "+7" as 7. Carriage returns are
  // dropped. The hint appears only where REUSED decides the state.
  const Case cases[] = {
      {"EXIT:0\nKILLED\nSIZE:12\n--TAIL--\n", RunState::Exited, 0, 12, false},
      {"KILLED\nSIZE:\n--TAIL--\n", RunState::Killed, std::nullopt, 0, false},
      {"REUSED\nSIZE:5\n--TAIL--\n", RunState::Lost, std::nullopt, 5, true},
      {"REUSED\nKILLED\nSIZE:5\n--TAIL--\n", RunState::Killed, std::nullopt, 5, false},
      {"EXIT:abc\nRUNNING\nSIZE:+7\n--TAIL--\n", RunState::Running, std::nullopt, 7, false},
      {"EXIT:-9\r\nRUNNING\r\nSIZE:3\r\n--TAIL--\n", RunState::Exited, -9, 3, false},
      {"", RunState::Lost, std::nullopt, 0, false},
      {"EXIT:+-1\nSIZE:-4\n", RunState::Lost, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    JobStatus s = parse_job_status(r, c.answer, 0);
    EXPECT_EQ(s.state, c.state) << c.answer;
    EXPECT_EQ(s.exit_code, c.exit) << c.answer;
    EXPECT_EQ(s.log_bytes, c.bytes) << c.answer;
    EXPECT_EQ(s.hint, c.hint ? std::optional<std::string>(reused_hint) : std::nullopt) << c.answer;
    EXPECT_FALSE(s.tail) << c.answer;
    // The log path and the pid come from the record, not from the answer.
    EXPECT_EQ(s.log_path, "/h/.pelk/jobs/jtest23.log");
    EXPECT_EQ(s.pid, 77u);
  }
  // Once tail lines are asked for, an empty log gives an empty tail, not an unset one.
  EXPECT_EQ(parse_job_status(r, "SIZE:0\n--TAIL--\n", 20).tail, "");
  // Colour sequences are removed from the tail.
  EXPECT_EQ(parse_job_status(r, "SIZE:9\n--TAIL--\nred \x1b[31mx\x1b[0m\n", 20).tail, "red x\n");
}

TEST(JobScriptTexts, AreTheWireTexts) {
  JobRecord r = record_in("/h/.pelk/jobs");
  // These texts are not quoted here in full, so their lengths catch an edit that adds or drops
  // characters.
  EXPECT_EQ(kJobShellHelpers.size(), 307u);
  EXPECT_EQ(kJobMemberHelpers.size(), 541u);
  EXPECT_EQ(job_wrapper_script().size(), 810u);
  // The wrapper ignores TERM and looks once a second until mb prints nothing, so it is still there
  // while the members it waits for are ending.
  EXPECT_TRUE(job_wrapper_script().ends_with(std::string("trap '' TERM; ") + std::string(kJobMemberHelpers) +
                                             "while [ -n \"$(mb $$ 1)\" ]; do sleep 1; done"));
  // The pid is read from the pid file, not from the record's 77. Without a recorded start marker X
  // is empty and a live pid is enough for RUNNING. A missing log leaves a bare "SIZE:", which the
  // parser reads as 0. When no tail is wanted, ":" ends the script with success.
  EXPECT_EQ(job_status_script(r, 0),
            "E=/h/.pelk/jobs/jtest23.exit; L=/h/.pelk/jobs/jtest23.log; P=$(cat /h/.pelk/jobs/jtest23.pid 2>/dev/null); "
            "if [ -f \"$E\" ]; then echo \"EXIT:$(cat \"$E\")\"; fi; if [ -f /h/.pelk/jobs/jtest23.killed ]; then echo "
            "KILLED; fi; if [ -n \"$P\" ] && alive \"$P\"; then X=''; if [ -z \"$X\" ] || [ \"$(st \"$P\")\" = \"$X\" "
            "]; then echo RUNNING; else echo REUSED; fi; fi; echo \"SIZE:$(wc -c < \"$L\" 2>/dev/null | tr -d ' ')\"; "
            "echo '--TAIL--'; :");
  r.pid_start = "12345";
  // A plain number goes in bare; the date form further down has spaces and must be quoted to stay
  // one word.
  EXPECT_NE(job_status_script(r, 20).find("X=12345; "), std::string::npos);
  // The last 30000 bytes are cut out before lines are counted, so a log with a huge line cannot
  // flood the answer.
  EXPECT_TRUE(job_status_script(r, 20).ends_with("echo '--TAIL--'; tail -c 30000 \"$L\" 2>/dev/null | tail -n 20"));
  r.pid_start = "Mon Jan  1 10:00:00 2026";
  EXPECT_NE(job_status_script(r, 0).find("X='Mon Jan  1 10:00:00 2026'; "), std::string::npos);

  // A quote inside a value closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  EXPECT_EQ(build_env_file({{"A", "1"}, {"B", "it's"}}), "export A=1\nexport B='it'\\''s'\n");
  EXPECT_EQ(build_env_file({}), "");
  const std::string plain = build_job_launcher(r, "make all", std::nullopt, std::nullopt, {});
  // The old pid file goes first, so a pid found there later was not left by an earlier launch.
  EXPECT_TRUE(plain.starts_with(std::string(kJobShellHelpers) + "rm -f /h/.pelk/jobs/jtest23.pid; : > ")) << plain;
  // Without a variables file, /nonexistent fills its place, so the wrapper's arguments keep their
  // positions.
  EXPECT_NE(plain.find(" pelk-job 'make all' /h/.pelk/jobs/jtest23.exit /h/.pelk/jobs/jtest23.pid /nonexistent >> "),
            std::string::npos);
  // The "~/" is turned into "$HOME"/ outside the single quotes, because a quoted tilde would not
  // expand, while "src dir" must stay one word.
  const std::string with = build_job_launcher(r, "x", std::string("~/src dir"), std::string("/h/.pelk/jobs/jtest23.env"),
                                              stdin_expect_of("export A=1\n"));
  // The parentheses limit umask 077 to the variables file; the log made afterwards has to be 0644.
  // The text goes to a part file named after the shell's pid and is then moved, so the final name
  // does not show a half-written file.
  EXPECT_TRUE(with.starts_with("(umask 077; ")) << with;
  EXPECT_NE(with.find("e=/h/.pelk/jobs/jtest23.env; p=\"$e.$$.part\"; "), std::string::npos) << with;
  // A missing folder is complained of once the variables are gone.
  EXPECT_NE(with.find("mv -f \"$p\" \"$e\") || exit 1; cd \"$HOME\"/'src dir' 2>/dev/null || { rm -f "
                      "/h/.pelk/jobs/jtest23.env; cd \"$HOME\"/'src dir'; exit 1; }; st() {"),
            std::string::npos)
      << with;
  // With no variables file there is nothing to clean up, so a failed cd simply ends the launcher.
  EXPECT_NE(build_job_launcher(r, "x", std::string("/srv"), std::nullopt, {}).find("cd /srv || exit 1; st() {"),
            std::string::npos);

  // A stop (TERM, KILL) lists the children that left the job's session first and names those
  // still running at its end.
  const std::string outside =
      "ob() { pl | awk -v g=\"$1\" '{ p[NR] = $1; q[NR] = $2; z[NR] = $5; if (($3 == g || $4 == g) && $5 !~ /^Z/) "
      "m[$1] = 1 } END { for (i = 1; i <= NR; i++) if (m[q[i]] && !m[p[i]] && z[i] !~ /^Z/) print p[i] }'; }; ";
  // O was collected before the signal, because children of a dead process get a new parent and can
  // no longer be traced to the job. Here each is asked whether it still runs.
  const std::string report = "for o in $O; do if alive $o; then echo \"OUT $o\"; fi; done; ";
  // The pid and marker are checked first, so a mismatch prints GONE before anything is written or
  // signalled. The killed file comes before the signal, so that a job dying at once already reads
  // as killed. sg signals the process group and then the listed members, and walks the child tree
  // with kt only if neither took the signal. wt polls for about five seconds; given a signal, it
  // sends it again each round, which also catches members that appeared meanwhile.
  const std::string kill_head =
      std::string(kJobShellHelpers) + std::string(kJobMemberHelpers) +
      "P=4321; X='Mon Jan  1 10:00:00 2026'; if ! alive $P || { [ -n \"$X\" ] && [ \"$(st $P)\" != \"$X\" ]; }; then "
      "echo GONE; exit 0; fi; echo TERM > /h/.pelk/jobs/jtest23.killed; kt() { for c in $(pgrep -P \"$2\" 2>/dev/null); "
      "do kt \"$1\" \"$c\"; done; kill -$1 \"$2\" 2>/dev/null; }; sg() { o=1; kill -$1 -$P 2>/dev/null && o=0; for m "
      "in $(mb $P 0); do kill -$1 \"$m\" 2>/dev/null && o=0; done; [ $o = 0 ] || { kt $1 $P; o=$?; }; return $o; }; "
      "busy() { alive $P || [ -n \"$(mb $P 0)\" ]; }; wt() { e=$(($(date +%s) + 5)); while busy && [ \"$(date +%s)\" "
      "-lt $e ]; do [ -z \"$1\" ] || sg $1; sleep 0.2; done; }; ";
  struct KillCase {
    const char* signal;
    bool escalate;  // as a removal sends it
    const char* settle;
    // Whether the signal is meant to end the job. HUP is not, so its script neither waits nor
    // reports children outside the session.
    bool stop;
  };
  // The number 15 is handled like TERM. With escalate, KILL follows if members outlast the first
  // wait, so such a script can take two waits of about five seconds each.
  const KillCase kill_cases[] = {
      // A kill sends TERM alone: what outlives it is reported, never sent KILL.
      {"TERM", false, "wt; if busy; then echo LEFT; fi; ", true},
      {"15", false, "wt; if busy; then echo LEFT; fi; ", true},
      {"TERM", true, "wt; if busy; then sg KILL; wt KILL; fi; if busy; then echo LEFT; fi; ", true},
      {"KILL", false, "wt KILL; if busy; then echo LEFT; fi; ", true},
      {"HUP", false, "", false},
  };
  for (const auto& c : kill_cases) {
    std::string head = kill_head;
    // Nine is the length of "echo TERM", so only the word written to the killed file changes, for
    // example to "echo 15".
    head.replace(head.find("echo TERM"), 9, std::string("echo ") + c.signal);
    if (c.stop) {
      // The list is taken after the GONE check but before the killed file and the signal; the
      // definition of ob goes in ahead of P, before its first use.
      head.insert(head.find("echo " + std::string(c.signal) + " >"), "O=$(ob $P); ");
      head.insert(head.find("P=4321"), outside);
    }
    // r holds the result of the signal itself, so the waiting and reporting in between do not
    // change the exit code.
    const std::string ending =
        std::string("sg ") + c.signal + "; r=$?; " + c.settle + (c.stop ? report : std::string()) + "exit $r";
    EXPECT_EQ(job_kill_script(r, 4321, c.signal, {.escalate = c.escalate}), head + ending) << c.signal;
  }
  // With -f, files that were never made are no error.
  EXPECT_EQ(job_files_removal(r),
            "rm -f /h/.pelk/jobs/jtest23.log /h/.pelk/jobs/jtest23.exit /h/.pelk/jobs/jtest23.pid "
            "/h/.pelk/jobs/jtest23.killed /h/.pelk/jobs/jtest23.env");
  EXPECT_EQ(job_log_command(r, 5, 0, 100, true), "tail -c 100 /h/.pelk/jobs/jtest23.log | tail -n 5");
  // tail counts bytes from 1, so skipping 6 bytes means starting at byte 7. An offset of 0 needs
  // no tail, as the next check shows.
  EXPECT_EQ(job_log_command(r, std::nullopt, 6, 100, true), "tail -c +7 /h/.pelk/jobs/jtest23.log | head -c 100");
  EXPECT_EQ(job_log_command(r, std::nullopt, 0, 100, false), "head -c 100 /h/.pelk/jobs/jtest23.log");
}

TEST(JobSignals, NormaliseOrRefuse) {
  struct Case {
    const char* given;
    const char* name;  // nullptr: refused
  };
  // Each leading SIG is removed, so SIGSIGHUP gives HUP, and letters become capitals. Names with a
  // semicolon or a space are refused, which matters because the signal is put into the script
  // unquoted.
  const Case cases[] = {{"TERM", "TERM"}, {"SIGKILL", "KILL"}, {"SIGSIGHUP", "HUP"}, {"sigkill", "KILL"}, {"SigHup", "HUP"},
                        {"9", "9"},       {"SIG", nullptr},     {"K;ILL", nullptr},  {"", nullptr}, {"TE RM", nullptr}};
  for (const auto& c : cases) {
    auto r = normalize_signal(c.given);
    if (c.name) {
      ASSERT_TRUE(r) << c.given;
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error().message, std::string("bad signal '") + c.given + "'");
    }
  }
}

// A failed kill names the script's own error output, trimmed and masked by the caller, and
// nothing else: how the script ended is no part of the message.
TEST(JobKillFailure, QuotesTheErrorOutput) {
  struct Case {
    const char* error_output;
    const char* message;
  };
  const Case cases[] = {
      {"kill: Operation not permitted", "kill failed: kill: Operation not permitted"},
      {"", "kill failed: "},
  };
  for (const auto& c : cases) EXPECT_EQ(job_kill_failure(c.error_output), c.message) << c.error_output;
}

TEST(JobLogSlice, KeepsWholeUtf8Characters) {
  struct Case {
    std::string bytes;
    // The whole characters are the bytes from skip up to, but not including, end.
    std::size_t skip, end;
  };
  // In the first case e2 announces three bytes and only two are there, so end falls back from 10
  // to 8. In the third, the two continuation bytes in front are skipped, leaving bytes 2 to 4; its
  // literal is split because "ab" would otherwise be read as part of the hex escape. A UTF-8
  // character has at most three continuation bytes, so a fourth is not skipped.
  const Case cases[] = {
      {"abcdefgh\xe2\x82", 0, 8},       // a 3-byte character cut after 2 bytes
      {"abcdefg\xe2\x82\xac", 0, 10},  // whole
      {"\x82\xac" "ab", 2, 4},         // starts inside a character
      {"\x80\x80\x80\x80", 3, 4},      // at most 3 skipped
      {"ab\xf0\x9f\x98", 0, 2},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    Utf8Slice s = whole_utf8_slice(c.bytes);
    EXPECT_EQ(s.skip, c.skip) << c.bytes;
    EXPECT_EQ(s.end, c.end) << c.bytes;
  }
}

// The scripts run by each shell on this machine, as a host's sh would run them.
class JobShells : public ::testing::TestWithParam<const char*> {
 protected:
  // The input becomes the script's standard input, where the launcher expects the text of the
  // variables file.
  test::ProcessResult shell(const std::string& script, const std::string& input = {}) {
    test::ProcessOptions options;
    options.stdin_text = input;
    return test::run_process({GetParam(), "-c", script}, options);
  }
  // A job a failed test left running goes with its folder, with what it started.
  ~JobShells() override { test::end_processes_of_folder(folder.path()); }
  // The destructor body runs before members are destroyed, so the processes are ended while their
  // folder still exists.
  TempDir folder{"pelk-jobshell"};
};

TEST_P(JobShells, LaunchStatusKill) {
  if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
  JobRecord r = record_in(folder.path().string());
  // record_in sets a made-up pid; the real one comes from the launcher's answer.
  r.pid.reset();
  const std::string env_file = job_file_path(r, "env");
  const std::string env_text = build_env_file({{"GREETING", "hi 'there'"}});
  // The long sleep keeps the job alive for the status and kill checks that follow.
  const std::string launcher =
      build_job_launcher(r, "echo \"$GREETING\"; sleep 300", std::nullopt, env_file, stdin_expect_of(env_text));
  auto launched = shell(launcher, env_text);
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  ASSERT_TRUE(launched.out.starts_with("PID=")) << launched.out;
  const auto nl = launched.out.find('\n');
  // For "PID=4321" the newline is at 8, so the number is the 4 characters from 4. The marker
  // starts at 12, past the newline and a three-character prefix on the second line.
  r.pid = static_cast<std::uint32_t>(std::stoul(launched.out.substr(4, nl - 4)));
  const std::string st = launched.out.substr(nl + 4, launched.out.find('\n', nl + 1) - nl - 4);
  ASSERT_FALSE(st.empty()) << launched.out;
  r.pid_start = st;

  const std::string status_script = std::string(kJobShellHelpers) + job_status_script(r, 5);
  JobStatus running;
  // Waits for the greeting rather than the state, as the job can be running before its output
  // reaches the log.
  test::wait_until(
      [&] {
        running = parse_job_status(r, shell(status_script).out, 5);
        return running.tail == "hi 'there'\n";
      },
      std::chrono::milliseconds(50));
  EXPECT_EQ(running.state, RunState::Running);
  EXPECT_EQ(running.tail, "hi 'there'\n");
  EXPECT_FALSE(std::filesystem::exists(env_file));
  // The log is 0644: the owner-only jobs folder keeps others out, and a job run under sudo (its log
  // made by root) stays readable to the login that asks for it.
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(job_file_path(r, "log")).permissions(),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);

  // Another start marker: the pid is someone else's now.
  JobRecord other = r;
  other.pid_start = "1";
  EXPECT_EQ(parse_job_status(other, shell(std::string(kJobShellHelpers) + job_status_script(other, 0)).out, 0).state,
            RunState::Lost);
  // Even KILL must not touch a process whose marker differs. The job has to survive this for the
  // TERM below.
  auto refused = shell(wrap_in_sh_c(job_kill_script(other, *r.pid, "KILL")));
  EXPECT_EQ(refused.out, "GONE\n");

  auto killed = shell(wrap_in_sh_c(job_kill_script(r, *r.pid, "TERM")));
  EXPECT_EQ(killed.exit_code, 0) << killed.err;
  JobStatus after;
  test::wait_until(
      [&] {
        after = parse_job_status(r, shell(status_script).out, 0);
        return after.state != RunState::Running;
      },
      std::chrono::milliseconds(50));
  EXPECT_EQ(after.state, RunState::Killed);
  EXPECT_EQ(test::read_file(job_file_path(r, "killed")), "TERM\n");
}

TEST_P(JobShells, ExitCodeIsWrittenWhole) {
  if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
  // The made-up pid 77 can stay, because the status script reads the pid file instead.
  JobRecord r = record_in(folder.path().string());
  auto launched = shell(build_job_launcher(r, "echo out; echo err >&2; exit 7", std::nullopt, std::nullopt, {}));
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  JobStatus done;
  test::wait_until(
      [&] {
        done = parse_job_status(r, shell(std::string(kJobShellHelpers) + job_status_script(r, 10)).out, 10);
        return done.state == RunState::Exited;
      },
      std::chrono::milliseconds(25));
  EXPECT_EQ(done.state, RunState::Exited);
  EXPECT_EQ(done.exit_code, 7);
  EXPECT_EQ(done.tail, "out\nerr\n");
  // "out" and "err" with their newlines are 4 bytes each, and both streams go to the one log.
  EXPECT_EQ(done.log_bytes, 8u);
  // Once the code can be read, no temporary file is left beside it.
  EXPECT_FALSE(std::filesystem::exists(job_file_path(r, "exit") + ".tmp"));
}

// A stop reaches every member of the job: one that ignores TERM, one the command left in the
// background when it ended, one that obeys, and those in process groups of their own within the
// job's session (`timeout`, `set -m`), obeying TERM or not. The job reads as killed (or exited) only
// once they are all gone.
TEST_P(JobShells, StopReachesEveryMember) {
  if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
  struct Case {
    const char* name;
    const char* command;  // writes the member's pid to $M
    RunState before;      // the job's state once the member runs
    RunState after;
  };
  // The two commands that exit 5 read as Exited before and after, because a written exit code
  // outranks KILLED even while a member lives. exec keeps the pid, so the number written by echo
  // $$ still fits once sleep has replaced the shell. The argument after an sh -c command is its
  // $0, which is why the inner scripts write to "$0".
  const Case cases[] = {
      {"ignores TERM", "trap '' TERM; sleep 300 & echo $! > \"$M\"; wait", RunState::Running, RunState::Killed},
      {"left behind", "sleep 300 & echo $! > \"$M\"; exit 5", RunState::Exited, RunState::Exited},
      {"obeys TERM", "echo $$ > \"$M\"; exec sleep 300", RunState::Running, RunState::Killed},
      {"under timeout", "timeout 300 sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$M\"", RunState::Running,
       RunState::Killed},
      {"under timeout, ignores TERM",
       "timeout 300 sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 1; done' \"$M\"", RunState::Running,
       RunState::Killed},
      {"own group by set -m", "exec bash -c 'set -m; sleep 300 & echo $! > \"$0\"; wait' \"$M\"",
       RunState::Running, RunState::Killed},
      {"own group, left behind", "timeout 300 sleep 300 & echo $! > \"$M\"; exit 5", RunState::Exited,
       RunState::Exited},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate id per case keeps their files apart in the one folder.
    JobRecord r = record_in(folder.path().string(), "jstop" + std::to_string(n++));
    const std::string member_file = (folder.path() / (r.id + ".member")).string();
    const std::string command = "M=" + shell_quote(member_file) + "; " + c.command;
    test::ProcessOptions options;
    options.env["SHELL"] = GetParam();
    auto launched =
        test::run_process({GetParam(), "-c", build_job_launcher(r, command, std::nullopt, std::nullopt, {})}, options);
    ASSERT_EQ(launched.exit_code, 0) << launched.err;
    const auto nl = launched.out.find('\n');
    r.pid = static_cast<std::uint32_t>(std::stoul(launched.out.substr(4, nl - 4)));
    r.pid_start = launched.out.substr(nl + 4, launched.out.find('\n', nl + 1) - nl - 4);
    // Waits for content, not mere existence, since the redirection creates the file before echo
    // fills it.
    ASSERT_TRUE(test::wait_until([&] { return !test::read_file(member_file).empty(); })) << launched.out;
    const pid_t member = std::stoi(test::read_file(member_file));
    const std::string status_script = std::string(kJobShellHelpers) + job_status_script(r, 0);
    JobStatus before;
    // A command that leaves a member behind writes its pid before exiting, so the exit file may
    // come a little later.
    test::wait_until([&] {
      before = parse_job_status(r, shell(status_script).out, 0);
      return before.state == c.before;
    });
    EXPECT_EQ(before.state, c.before);
    // Shows that the member was alive before the stop, so its absence afterwards means something.
    ASSERT_TRUE(test::process_runs(member));
    const pid_t job = static_cast<pid_t>(*r.pid);
    EXPECT_FALSE(test::session_or_group_members(job).empty());

    // As `job rm` does: an ended job is signalled only for what it left behind.
    const bool ended = c.before == RunState::Exited;
    auto stopped = shell(wrap_in_sh_c(job_kill_script(r, *r.pid, "TERM", {.escalate = true, .leftovers_only = ended})));
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // Empty output rules out GONE, LEFT and OUT lines alike.
    EXPECT_EQ(stopped.out, "") << "nothing outlives KILL, and the job was there";
    // The script returns once the members are gone.
    EXPECT_FALSE(test::process_runs(member));
    EXPECT_FALSE(test::process_runs(job));
    EXPECT_EQ(test::session_or_group_members(job), std::vector<pid_t>());
    auto after = parse_job_status(r, shell(status_script).out, 0);
    EXPECT_EQ(after.state, c.after);
    if (c.after == RunState::Exited) {
      EXPECT_EQ(after.exit_code, 5);
    }
    // With the job gone, a further kill stops at the first check.
    EXPECT_EQ(shell(wrap_in_sh_c(job_kill_script(r, *r.pid, "TERM"))).out, "GONE\n");
  }
}

// A log of one endless line: the status tail and a line-mode read stay within their byte window.
TEST_P(JobShells, OneEndlessLineGivesABoundedTail) {
  if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
  JobRecord r = record_in(folder.path().string());
  {
    // The enclosing block closes the stream, so the whole log is written out before a shell reads
    // it.
    std::ofstream log(job_file_path(r, "log"), std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 8; ++i) log << block;
  }
  auto answer = shell(std::string(kJobShellHelpers) + job_status_script(r, 20));
  // The 200 bytes leave room for the lines around the tail.
  EXPECT_LT(answer.out.size(), kJobTailBytes + 200);
  auto status = parse_job_status(r, answer.out, 20);
  EXPECT_EQ(status.log_bytes, 8u << 20);
  // The 20 lines asked for do not help here: the byte window cuts the single line, as the
  // 1000-byte limit does in the read below.
  EXPECT_EQ(status.tail, std::string(kJobTailBytes, 'a'));
  auto lines = shell(job_log_command(r, 3, 0, 1000, false));
  EXPECT_EQ(lines.out, std::string(1000, 'a'));
}

// Test names may not contain slashes, so each instance is named after the file name alone: sh,
// dash or bash.
INSTANTIATE_TEST_SUITE_P(Shells, JobShells, ::testing::Values("/bin/sh", "/bin/dash", "/bin/bash"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

}  // namespace
}  // namespace pelk
