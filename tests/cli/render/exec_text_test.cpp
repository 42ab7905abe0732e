/*
 * Pins how finished remote commands turn into terminal text, JSON and one process exit code. Most
 * cases start from test::exec_result, a completed result lasting 1234 ms, and then change the
 * fields under test. A signal name becomes a number, the number feeds the exit code of one host,
 * and the codes of several hosts are merged into one that the renderers return beside their text.
 * Expected strings are compared whole in nearly every case, so a changed note, order or line end
 * fails here. Job records, rendered from their own status type, are covered at the end.
 */
#include "cli/render/exec_text.h"

#include <gtest/gtest.h>

#include "cli/render/render_support.h"

namespace pelk::cli {
namespace {

// The hint defaults to absent, so a case names one when the rendered text depends on it.
Error error_of(ErrorCode code, std::string message, std::optional<std::string> hint = std::nullopt) {
  return Error{code, std::move(message), std::move(hint)};
}

TEST(SignalNumber, NamesWithAndWithoutTheirPrefix) {
  // The lookup peels layers before it compares. Custom("SIGUSR2") loses its wrapper, then its SIG,
  // and is found as USR2, 12; SIGSIGINT shows that the prefix is removed repeatedly. The
  // comparison is case-sensitive, so "term" misses the table. A wrapper that is cut short or empty
  // is no failure either: it gets the fallback number like other unknown names.
  const std::pair<std::string_view, int> cases[] = {
      {"HUP", 1},  {"INT", 2},   {"QUIT", 3},       {"ILL", 4},          {"ABRT", 6}, {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11},      {"USR2", 12},        {"PIPE", 13}, {"ALRM", 14},
      {"TERM", 15}, {"SIGTERM", 15}, {"SIGSIGINT", 2},
      // Names outside the protocol's twelve arrive wrapped as the server sent them.
      {"Custom(\"USR2\")", 12}, {"Custom(\"SIGUSR2\")", 12},
      // Every name outside the table counts as KILL.
      {"WINCH", 9}, {"XCPU", 9}, {"BUS", 9}, {"TRAP", 9}, {"IOT", 9}, {"Custom(\"XFSZ\")", 9},
      {"Custom(\"SIG@openssh.com\")", 9}, {"term", 9}, {"Custom(\"\")", 9}, {"", 9}, {"Custom(", 9},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(signal_number(name), number) << name;
}

// The order of the rules matters more than the single codes. Cancellation outranks an error,
// unless the execution state is unknown and an error is present; then the error decides. A timeout
// outranks the command's own exit 0. A signal counts once there is no exit code, as 128 plus its
// number, and 255 is left for a result with neither.
TEST(ExecResultExitCode, FirstRuleThatApplies) {
  struct Case {
    const char* what;
    ExecResult result;
    int code;
  };
  // Takes the result by value, so each change works on a copy and `ok` stays a plain success for
  // the next case.
  auto with = [](ExecResult r, auto change) {
    change(r);
    return r;
  };
  const ExecResult ok = test::exec_result("web", 0);
  const Case cases[] = {
      {"remote code passes through", test::exec_result("web", 3), 3},
      {"zero", ok, 0},
      {"cancelled beats an error", with(ok, [](ExecResult& r) {
         // Auth alone would give 77, as a later case shows; here the cancellation is looked at
         // first and gives 130.
         r.cancelled = true;
         r.error = error_of(ErrorCode::Auth, "denied");
       }), 130},
      {"cancelled with an unknown outcome and an error: the error", with(ok, [](ExecResult& r) {
         r.cancelled = true;
         // The unknown state is what lets the error through: Connect maps to 69. The next case has
         // the same state without an error and falls back to 130.
         r.execution_state = std::string(kExecUnknown);
         r.error = error_of(ErrorCode::Connect, "gone");
       }), 69},
      {"cancelled with an unknown outcome and no error", with(ok, [](ExecResult& r) {
         r.cancelled = true;
         r.execution_state = std::string(kExecUnknown);
       }), 130},
      {"auth error", with(ok, [](ExecResult& r) { r.error = error_of(ErrorCode::Auth, "denied"); }), 77},
      {"host key changed", with(ok, [](ExecResult& r) { r.error = error_of(ErrorCode::HostKeyMismatch, "x"); }), 78},
      {"busy", with(ok, [](ExecResult& r) { r.error = error_of(ErrorCode::Busy, "x"); }), 75},
      {"daemon", with(ok, [](ExecResult& r) { r.error = error_of(ErrorCode::Daemon, "x"); }), 125},
      {"timed out with exit 0", with(ok, [](ExecResult& r) { r.timed_out = true; }), 124},
      {"stderr cut and not saved: the command's code stands", with(ok, [](ExecResult& r) {
         // Capture errors and truncation describe the output, not the command. They must not alter
         // the code, or a full disk would look like a failed remote command.
         r.stderr_.capture_error = "disk full";
         r.stderr_.truncated = true;
       }), 0},
      {"stdout cut and not saved (the outputs cap), exit 4", with(ok, [](ExecResult& r) {
         r.exit_code = 4;
         r.stdout_.capture_error = "output not saved: the outputs folder is at its cap of 1048576 bytes";
         r.stdout_.truncated = true;
       }), 4},
      {"stderr shown whole, its saved copy failed", with(ok, [](ExecResult& r) { r.stderr_.capture_error = "disk full"; }),
       0},
      {"stdout shown whole, its saved copy failed, exit 3", with(ok, [](ExecResult& r) {
         r.exit_code = 3;
         r.stdout_.capture_error = "disk full";
       }), 3},
      {"TERM", with(ok, [](ExecResult& r) {
         // exec_result filled in 0, so the code has to be cleared before the signal can decide:
         // 128 + 15 = 143.
         r.exit_code.reset();
         r.signal = "TERM";
       }), 143},
      {"SIGKILL", with(ok, [](ExecResult& r) {
         r.exit_code.reset();
         // The prefixed name resolves as the bare one does: 128 + 9 = 137.
         r.signal = "SIGKILL";
       }), 137},
      {"USR2 as the server names it", with(ok, [](ExecResult& r) {
         r.exit_code.reset();
         // Unwrapped to USR2, which is 12: 128 + 12 = 140.
         r.signal = "Custom(\"USR2\")";
       }), 140},
      {"a signal OpenSSH has no name for (XCPU)", with(ok, [](ExecResult& r) {
         r.exit_code.reset();
         // The name inside the wrapper is in no table, so it counts as 9 and the result is 137,
         // the same as a real KILL.
         r.signal = "Custom(\"SIG@openssh.com\")";
       }), 137},
      {"BUS, outside the table", with(ok, [](ExecResult& r) {
         r.exit_code.reset();
         r.signal = "Custom(\"BUS\")";
       }), 137},
      {"no code, no signal", with(ok, [](ExecResult& r) { r.exit_code.reset(); }), 255},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_result_exit_code(c.result), c.code) << c.what;
}

TEST(RenderExecResult, OneHost) {
  struct Case {
    const char* what;
    ExecResult result;
    ResultText text;
  };
  // "boom" has no line end. The renderer must add one, or the exit note would run on behind the
  // command's last words.
  ExecResult failed = test::exec_result("web", 3, "out\n", "boom");

  ExecResult signalled = test::exec_result("web", 0, "", "");
  signalled.exit_code.reset();
  signalled.signal = "TERM";

  // One result with many optional parts set, to fix the order of the notes. The exit code stays 0
  // and the note prints exit=0, yet the returned code is 124 because of the timeout.
  ExecResult noted = test::exec_result("web", 0, "partial", "err\n");
  noted.timed_out = true;
  noted.duration_ms = 30000;
  // This hint does not appear in the expected text; the hint printed there is the result's own,
  // set below.
  noted.error = error_of(ErrorCode::Timeout, "timed out after 30s", "raise --timeout");
  noted.host_key = "new host key recorded";
  noted.stdout_.truncated = true;
  noted.stdout_.total_bytes = 90000;
  noted.stdout_.full_output_path = "/data/outputs/x.txt";
  // No full output path is set for stderr, so its note stops after the byte count, while the
  // stdout note goes on to name the file.
  noted.stderr_.truncated = true;
  noted.stderr_.total_bytes = 70000;
  noted.hint = "see the full output";
  // A capture error brings out the "incomplete" line, but its message is not printed. Without a
  // partial path the line says "unavailable"; stderr below has a path and leaves its two counts at
  // 0.
  noted.stdout_.capture_error = "disk full";
  noted.stdout_.saved_bytes = 10;
  noted.stdout_.dropped_bytes = 5;
  noted.stderr_.capture_error = "disk full";
  noted.stderr_.partial_output_path = "/data/outputs/e.part";

  const Case cases[] = {
      {"clean", test::exec_result("web", 0, "hello\n", "warn\n"), {"hello\n", "warn\n", 0}},
      {"non-zero exit adds a line end before the note", failed,
       {"out\n", "boom\n[pelk] exit=3 time=1.2s\n", 3}},
      {"signal", signalled, {"", "[pelk] exit=none signal=TERM time=1.2s\n", 143}},
      {"every note in its order", noted,
       {"partial",
        "err\n"
        "[pelk] error: timed out after 30s\n"
        "[pelk] new host key recorded\n"
        "[pelk] exit=0 time=30.0s\n"
        "[pelk] stdout truncated (90000 bytes total), full: /data/outputs/x.txt\n"
        "[pelk] stderr truncated (70000 bytes total)\n"
        "[pelk] hint: see the full output\n"
        "[pelk] stdout incomplete: saved=10 dropped=5 partial=unavailable\n"
        "[pelk] stderr incomplete: saved=0 dropped=0 partial=/data/outputs/e.part\n",
        124}},
  };
  // The braces make a list of one, which selects the single-host layout. Comparing whole
  // ResultText values checks both streams and the code together.
  for (const Case& c : cases) EXPECT_EQ(render_exec_result({c.result}), c.text) << c.what;
}

// With more than one host the sections all go to stdout and stderr stays empty, so a host's error
// text stays under its own header. A host key note comes before the header of its host.
TEST(RenderExecResult, SeveralHosts) {
  ExecResult web = test::exec_result("web", 0, "up 3 days", "");
  web.host_key = "new host key recorded";
  ExecResult db = test::exec_result("db", 2, "", "no such table\n");
  db.hint = "check the schema";
  db.signal = "TERM";  // not shown in this layout
  // Without an exit code the header says "error" in place of code and time. This result has no
  // hint of its own, and the error's hint is shown.
  ExecResult down = test::exec_result("cache", 0);
  down.exit_code.reset();
  down.error = error_of(ErrorCode::Connect, "connection refused", "is sshd running?");
  down.host_key = "key noted";

  ResultText text = render_exec_result({web, db, down});
  EXPECT_EQ(text.out,
            "[pelk] new host key recorded\n"
            "=== web (exit 0, 1.2s) ===\n"
            "up 3 days\n"
            "=== db (exit 2, 1.2s) ===\n"
            "--- stderr ---\n"
            "no such table\n"
            "hint: check the schema\n"
            "[pelk] key noted\n"
            "=== cache (error) ===\n"
            "connection refused\n"
            "hint: is sshd running?\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.exit_code, 1);  // 2 and 69 differ
}

TEST(RenderExecResult, ExitCodeOfSeveralHosts) {
  // Zeros do not count in the merge. If the remaining codes agree, that value is returned, as {2,
  // 0, 2} gives 2; if they differ, as {2, 3} do, the answer is 1.
  const std::pair<std::vector<std::int64_t>, int> cases[] = {
      {{}, 0}, {{0, 0}, 0}, {{0, 2}, 2}, {{2, 0, 2}, 2}, {{2, 3}, 1}, {{0, 0, 0, 7}, 7},
  };
  for (const auto& [codes, expected] : cases) {
    std::vector<ExecResult> results;
    for (auto code : codes) results.push_back(test::exec_result("h" + std::to_string(results.size()), code));
    ResultText text = render_exec_result(results);
    EXPECT_EQ(text.exit_code, expected) << testing::PrintToString(codes);
    if (codes.empty()) {
      EXPECT_EQ(text, ResultText{});
    }
  }
}

TEST(PrintExecResults, JsonIsOneObjectForOneHostAndTheCodeIsTheSame) {
  const ExecResult web = test::exec_result("web", 3, "caf\xc3\xa9\n", "boom\n");
  const ExecResult db = test::exec_result("db", 0);
  struct Case {
    bool json;
    std::vector<ExecResult> results;
    std::string out, err;
    int code;
  };
  // JSON mode leaves stderr empty, since the exit note would only repeat what the object holds.
  // The list with codes 3 and 0 still returns 3, by the same merge as the text form.
  const Case cases[] = {
      {false, {web}, "caf\xc3\xa9\n", "boom\n[pelk] exit=3 time=1.2s\n", 3},
      {true, {web}, result_json_text(web) + "\n", "", 3},
      {true, {web, db}, "[" + result_json_text(web) + "," + result_json_text(db) + "]\n", "", 3},
      {true, {}, "[]\n", "", 0},
      {false, {}, "", "", 0},
  };
  for (const Case& c : cases) {
    // Must exist before the print call and be new for each case: its first read ends both
    // captures, and later reads return the stored text.
    test::Captured captured;
    auto code = print_exec_results(c.json, c.results);
    EXPECT_EQ(captured.out(), c.out);
    EXPECT_EQ(captured.err(), c.err);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code);
  }
  EXPECT_TRUE(result_json_text(web).starts_with(R"({"host":"web","exit_code":3,)")) << result_json_text(web);
}

TEST(RenderJobRecord, Lines) {
  JobStatus job;
  job.id = "j1";
  job.host = "web";
  job.command = "make build";
  job.state = RunState::Exited;
  job.exit_code = 2;
  job.log_bytes = 420;
  // Leading spaces belong to the log and are kept, while blank space at the end shrinks to one
  // line end. The footer's next_offset comes from log_bytes, not from the length of this tail.
  job.tail = "  step 1\nstep 2\n\n  ";
  job.hint = "see `pelk job logs j1`";
  EXPECT_EQ(render_job_record(job, true),
            "command: make build\n"
            "--- log tail ---\n"
            "  step 1\nstep 2\n"
            "[pelk job=j1 host=web state=exited exit=2 next_offset=420]\n"
            "[hint] see `pelk job logs j1`\n");

  // A tail of nothing but blank space prints no heading, and the absent exit code and hint leave
  // no empty fields behind.
  job.tail = " \n\t\n";
  job.exit_code.reset();
  job.hint.reset();
  job.state = RunState::Running;
  EXPECT_EQ(render_job_record(job, false), "[pelk job=j1 host=web state=running next_offset=420]\n");
}

}  // namespace
}  // namespace pelk::cli
