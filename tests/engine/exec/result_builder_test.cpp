// The exec result of one host's run: previews, hints in their order of precedence, and the
// execution state.
#include "engine/exec/result_builder.h"

#include "support/temp_dir.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

// The expected hints are spelled out whole, with the values of inputs() filled in: 30000 ms reads
// as 30s and the alias web goes into the suggested command. A new wording in the builder has to be
// repeated here.
const std::string kTimeoutKilled =
    "stopped after 30s; the remote process group was killed (verified). For long work use `pelk job start web -- "
    "<cmd>` then `pelk job wait`";
// Expected when the outcome has timed_out but neither killed nor ended_before_kill. It goes with
// kExecUnknown, since the remote command may still be at work.
const std::string kTimeoutUnverified =
    "stopped after 30s; killing the remote processes could not be verified, they may still run (check with `pgrep "
    "-af ...`). For long work use `pelk job start web -- <cmd>` then `pelk job wait`";
// Needs both the marker line on standard error and exit status 126; the same marker with status 1
// gives no hint.
const std::string kWrongPassword =
    "ask the user to store the right sudo password: `pelk host set-password web --sudo` (the login password is used "
    "when none is stored)";
const std::string kNeedsPassword =
    "sudo needs a password: ask the user and store it with `pelk host set-password web --sudo` (or the login "
    "password is used by default)";
// The same text is expected whether the builder guessed the encoding from bytes in memory or a
// capture reported it in detected_encoding.
const std::string kGbkNote =
    "output was not UTF-8 and was decoded as gbk; `pelk host edit web --encoding gbk` makes this explicit";
// Not valid UTF-8: C4 opens a two-byte sequence, but E3 cannot continue one. Read as GBK, the four
// bytes are two characters, which take six bytes in UTF-8.
const std::string kGbkBytes = "\xC4\xE3\xBA\xC3";
const std::string kMarkNote =
    "output began with a UTF-16 byte-order mark but does not read as UTF-16; its bytes were kept (U+FFFD for invalid "
    "ones). If the host writes UTF-16: `pelk host edit web --encoding utf-16le`";

// Returned by value, so a test can change its own copy. The 30000 ms limit has to agree with the
// "30s" in the constants above.
ExecResultInputs inputs() { return {.host = "web", .secrets = {"hunter22"}, .timeout_ms = 30000}; }

// The size is read before the move, because a moved-from string has no dependable length.
Truncated stream(std::string text) {
  Truncated t;
  t.total_bytes = text.size();
  t.text = std::move(text);
  return t;
}

// Each case sets only the outcome fields it is about and leaves the rest at their defaults, so the
// hint and the state can be traced to those few fields.
TEST(ExecResultBuilder, HintsAndStates) {
  struct Case {
    const char* name;
    ExecOutcome outcome;
    // Compared whole; nullopt demands that no hint is set at all.
    std::optional<std::string> hint;
    std::string_view state;
    // Last in the struct so that a case can leave it out; the cases with 500 and 1500 give their
    // own limit.
    std::uint64_t timeout_ms = 30000;
  };
  // Only standard output has a capture error, so the expected hint must name both streams and call
  // stderr complete.
  CapturedStreams quota{.out = stream("x"), .err = stream("")};
  quota.out.capture_error = "output file quota reached (100 bytes)";
  // With captures the text sits in the streams and stderr_bytes stays empty, so the builder has to
  // look for the sudo marker in the captured text as well.
  CapturedStreams sudo_err{.out = stream(""), .err = stream("pelk: sudo: wrong sudo password [Sorry]\n")};
  // This text is already UTF-8, so nothing in its bytes shows that a guess was made;
  // detected_encoding alone carries that.
  CapturedStreams guessed{.out = stream("\xE4\xBD\xA0"), .err = stream(""), .detected_encoding = "gbk"};
  // The mark's two bytes have already become two U+FFFD here, so the flag must tell of it. The
  // in-memory case reaches the same hint from the raw FF FE.
  CapturedStreams kept{.out = stream("\xEF\xBF\xBD\xEF\xBF\xBDx\n"), .err = stream(""), .utf16_mark_ignored = true};
  // The cases fix an order: an incomplete capture beats the time-out hint, the time-out hint and a
  // refused sudo password beat the encoding note, and the note beats the hint to store a password.
  // The state is completed once an exit status, a signal, a verified kill or an end before the
  // kill proves the end, and unknown otherwise. Time-out texts show the limit, cancel texts the
  // elapsed time, both rounded down: 1500 ms gives 1s and 12700 ms gives 12s, while 500 ms stays
  // in milliseconds.
  const Case cases[] = {
      {"exit 0", {.stdout_bytes = "ok\n", .exit_status = 0}, std::nullopt, kExecCompleted},
      {"gbk output", {.stdout_bytes = kGbkBytes, .exit_status = 0}, kGbkNote, kExecCompleted},
      {"wrong sudo password beats the note",
       {.stdout_bytes = kGbkBytes, .stderr_bytes = "pelk: sudo: wrong sudo password [x]\n", .exit_status = 126},
       kWrongPassword, kExecCompleted},
      {"wrong password marker needs exit 126",
       {.stderr_bytes = "pelk: sudo: wrong sudo password [x]\n", .exit_status = 1}, std::nullopt, kExecCompleted},
      {"sudo asks for a password",
       {.stderr_bytes = "sudo: a password is required\n", .exit_status = 1}, kNeedsPassword, kExecCompleted},
      {"the note stays over the password hint",
       {.stdout_bytes = kGbkBytes, .stderr_bytes = "sudo: a terminal is required\n", .exit_status = 1}, kGbkNote,
       kExecCompleted},
      {"time-out with a verified kill", {.timed_out = true, .killed = true}, kTimeoutKilled, kExecCompleted},
      {"time-out without proof", {.stdout_bytes = kGbkBytes, .timed_out = true}, kTimeoutUnverified, kExecUnknown},
      {"a limit under a second in milliseconds", {.timed_out = true, .killed = true},
       "stopped after 500ms; the remote process group was killed (verified). For long work use `pelk job start web -- "
       "<cmd>` then `pelk job wait`",
       kExecCompleted, 500},
      {"a limit of seconds and a part in whole seconds", {.timed_out = true, .killed = true},
       "stopped after 1s; the remote process group was killed (verified). For long work use `pelk job start web -- "
       "<cmd>` then `pelk job wait`",
       kExecCompleted, 1500},
      // Ended between its time-out and the kill: nothing was killed, and its end is known.
      {"ended on its own before the kill, with its status",
       {.exit_status = 0, .timed_out = true, .ended_before_kill = true},
       "stopped after 30s; the remote process group had already ended on its own (verified). For long work use `pelk "
       "job start web -- <cmd>` then `pelk job wait`",
       kExecCompleted},
      {"ended on its own before the kill, its status lost with the channel",
       {.timed_out = true, .ended_before_kill = true},
       "stopped after 30s; the remote process group had already ended on its own (verified). For long work use `pelk "
       "job start web -- <cmd>` then `pelk job wait`",
       kExecCompleted},
      {"ended on its own before a cancel's kill", {.elapsed = 2100ms, .ended_before_kill = true, .cancelled = true},
       "cancelled after 2s; the remote process group had already ended on its own (verified)", kExecCompleted},
      {"cancel", {.elapsed = 12700ms, .cancelled = true},
       "cancelled after 12s; killing the remote processes could not be verified, they may still run (check with "
       "`pgrep -af ...`)",
       kExecUnknown},
      {"incomplete capture replaces the time-out hint",
       {.captures = quota, .timed_out = true, .killed = true},
       "output is incomplete: stdout=output file quota reached (100 bytes) stderr=complete", kExecCompleted},
      {"closed without status", {}, std::nullopt, kExecUnknown},
      {"signal ends it", {.signal = "KILL"}, std::nullopt, kExecCompleted},
      {"lost connection", {.captures = CapturedStreams{}, .error = error_new(ErrorCode::Remote, "lost")}, std::nullopt,
       kExecUnknown},
      {"captured sudo refusal", {.captures = sudo_err, .exit_status = 126}, kWrongPassword, kExecCompleted},
      {"encoding guessed by a capture", {.captures = guessed, .exit_status = 0}, kGbkNote, kExecCompleted},
      {"a mark a capture did not trust", {.captures = kept, .exit_status = 0}, kMarkNote, kExecCompleted},
      {"a mark in memory output", {.stdout_bytes = "\xFF\xFEx\n", .exit_status = 0}, kMarkNote, kExecCompleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's limit cannot carry over to the next.
    auto in = inputs();
    in.timeout_ms = c.timeout_ms;
    ExecResult r = build_exec_result(in, c.outcome);
    EXPECT_EQ(r.hint, c.hint);
    EXPECT_EQ(r.killed, c.outcome.killed);
    EXPECT_EQ(r.execution_state, c.state);
    EXPECT_EQ(r.host, "web");
    EXPECT_EQ(r.timed_out, c.outcome.timed_out);
    EXPECT_EQ(r.cancelled, c.outcome.cancelled);
    EXPECT_EQ(r.error, c.outcome.error);
  }
}

TEST(ExecResultBuilder, InMemoryPreviews) {
  test::TempDir data;
  std::filesystem::create_directories(data / "outputs");
  auto in = inputs();
  // Standard output has 12 + 100 = 112 bytes and goes over this limit; the four bytes of standard
  // error stay under it even when decoded to six.
  in.max_output = 64;
  in.data_dir = data.path();
  ExecOutcome o{.stdout_bytes = "pw=hunter22 " + std::string(100, 'a'), .stderr_bytes = kGbkBytes,
                .exit_status = 3, .elapsed = 1s + 999999ns};
  ExecResult r = build_exec_result(in, o);
  EXPECT_EQ(r.exit_code, 3);
  // 1s + 999999ns is one nanosecond short of 1001 ms; the part of a millisecond is dropped, not
  // rounded up.
  EXPECT_EQ(r.duration_ms, 1000u);
  EXPECT_TRUE(r.stdout_.truncated);
  EXPECT_TRUE(r.stdout_.text.starts_with("pw=******"));
  // Fatal on failure, because the next line dereferences the path.
  ASSERT_TRUE(r.stdout_.full_output_path);
  // The saved file is complete where the preview is cut, yet it is masked too: the secret must not
  // reach the disk through it.
  EXPECT_EQ(test::read_file(*r.stdout_.full_output_path), "pw=****** " + std::string(100, 'a'));
  EXPECT_EQ(r.stderr_.text, "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(r.hint, kGbkNote);  // standard error's guess when standard output had none
}

TEST(ExecResultBuilder, CapturesPassUnchanged) {
  CapturedStreams c{.out = stream("out"), .err = stream("err")};
  // Just a value to carry through; the test creates no file there.
  c.out.full_output_path = "/o/web-stdout-1.log";
  ExecResult r = build_exec_result(inputs(), {.captures = c, .exit_status = 0});
  EXPECT_EQ(r.stdout_, c.out);
  EXPECT_EQ(r.stderr_, c.err);
}

}  // namespace
}  // namespace pelk
