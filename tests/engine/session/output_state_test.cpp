// The output pipeline and the read side, fed with what a shell prints: prompt marks, the markers of
// a run, echoes, full-screen programs, secrets, and more output than memory keeps.
#include <gtest/gtest.h>

#include "engine/session/marker.h"
#include "engine/session/pipeline.h"
#include "engine/session/readers.h"
#include "engine/session/transcript.h"
#include "support/quiet_output.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

const std::string kMark0 = "\x1b]6973;P;0\x07";

struct Shell {
  SessionOutputState state{24, 80, std::nullopt};

  void feed(std::string_view bytes) { process_session_output(state, bytes); }
  // What `session run` records before it types the line.
  void start_run(const std::string& id, const std::string& owner = "a") {
    state.last_input = state.transcript_end();
    state.input_since_mark = true;
    state.pending_run = PendingRun{id, "__PELK_B_" + id, run_end_pattern(id), false, 0, false, 0, 0, owner};
  }
};

TEST(SessionPipeline, RunOutputBetweenMarkersWithItsExitCode) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  EXPECT_TRUE(sh.state.at_prompt());
  sh.start_run("abcd2345");
  sh.feed(" printf '%s_%s\\n' __PELK_B abcd2345; eval uptime; printf ... abcd2345 \"$?\"\r\n");
  // The echo is never handed out while the begin marker has not come.
  EXPECT_EQ(read_agent_output(sh.state, "a").text, "");
  sh.feed("__PELK_B_abcd2345\r\nline one\r\nline");
  sh.feed(" two\r\n\r\n__PELK_E_abcd");
  sh.feed("2345_3\r\n" + kMark0 + "$ ");
  ASSERT_TRUE(sh.state.pending_run->ended);
  auto other = read_agent_output(sh.state, "b");
  EXPECT_EQ(other.exit_code, 3);
  EXPECT_TRUE(sh.state.pending_run) << "only the run's own agent closes it";
  auto own = read_agent_output(sh.state, "a");
  EXPECT_EQ(own.text, "line one\nline two\n");
  EXPECT_EQ(own.exit_code, 3);
  EXPECT_TRUE(own.finished);
  EXPECT_FALSE(sh.state.pending_run);
  EXPECT_EQ(read_agent_output(sh.state, "a").text, "");
}

TEST(SessionPipeline, InterruptAtThePromptEndsTheRunWith130) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.start_run("abcd2345");
  sh.feed("__PELK_B_abcd2345\r\nsleeping\r\n^C\r\n");
  sh.state.interrupt_sent = true;
  sh.feed("\x1b]6973;P\x07$ ");
  ASSERT_TRUE(sh.state.pending_run->ended);
  EXPECT_EQ(sh.state.pending_run->exit_code, 130);
  EXPECT_FALSE(sh.state.interrupt_sent);
  EXPECT_EQ(sh.state.pending_notes.back(), "command interrupted; the shell prompt is back");
}

TEST(SessionPipeline, NestedShellEndsWhenTheOuterRunsMarkerComes) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.start_run("outer111");
  sh.feed("__PELK_B_outer111\r\n# ");
  // A second run replaces the unfinished first one, whose id is then awaited.
  sh.state.awaited_end_ids.push_back("outer111");
  sh.start_run("inner222");
  sh.feed("__PELK_B_inner222\r\nbye\r\n\r\n__PELK_E_outer111_5\r\n$ ");
  ASSERT_TRUE(sh.state.pending_run->ended);
  EXPECT_EQ(sh.state.pending_run->exit_code, 5);
  EXPECT_TRUE(sh.state.awaited_end_ids.empty());
  EXPECT_EQ(sh.state.pending_notes.back(), "the nested shell exited (status 5); back in the shell it was started from");
}

// Every secret becomes the same six stars whatever its length; two bytes are never masked. A secret
// whose first bytes came in an earlier block is masked whole, and a read position that pointed into
// those bytes moves past the mask.
TEST(SessionPipeline, SecretsSplitAcrossChunksAreMasked) {
  Shell sh;
  sh.state.known_secrets = {"hunter2secret", "ab", "hun"};
  sh.state.longest_secret = 13;
  sh.feed("pw is hunter2");
  EXPECT_EQ(read_agent_output(sh.state, "a").text, "pw is hunter2");
  sh.feed("secret ok ab\r\n");
  EXPECT_EQ(sh.state.transcript, "pw is ****** ok ab\r\n");
  EXPECT_EQ(read_agent_output(sh.state, "a").text, " ok ab\n");
  sh.feed("hun and hunter2secret\r\n");
  EXPECT_EQ(sh.state.transcript, "pw is ****** ok ab\r\n****** and ******\r\n");
  EXPECT_EQ(read_agent_output(sh.state, "a").text, "****** and ******\n");
}

std::string log_text(const test::TempDir& dir) { return test::read_file(dir.path() / "s.log"); }

// The log gets the transcript and the notes with known secrets masked and secrets written in
// them redacted; even a forced flush never writes the first bytes of a secret still coming.
TEST(SessionLog, NotesAndOutputReachTheLogMasked) {
  test::TempDir dir("pelk-slog");
  Shell sh;
  sh.state.known_secrets = {"TopS3cretValue", "k9z"};
  sh.state.longest_secret = 14;
  sh.state.log_file.reset(std::fopen((dir.path() / "s.log").c_str(), "ab"));
  ASSERT_TRUE(sh.state.log_file);
  sh.feed("start TopS3c");
  write_session_log_note(sh.state, "input password=hunter2 TopS3cretValue k9z");
  sh.feed("retValue and k9z done\r\n");
  write_session_log_note(sh.state, "run mysql -uroot -pHunter2xyz db; export API_TOKEN=abc123def");
  flush_session_log(sh.state, true, false);
  const std::string note = "\r\n\xEE\x80\x8F";
  EXPECT_EQ(log_text(dir), "start " + note + "input password=****** ****** ******\r\n****** and ****** done\r\n" +
                               note + "run mysql -uroot -p****** db; export API_TOKEN=******\r\n");
  for (std::string_view clear : {"TopS3c", "k9z", "hunter2", "Hunter2xyz", "abc123def"}) {
    EXPECT_EQ(log_text(dir).find(clear), std::string::npos) << clear;
  }
}

TEST(SessionPipeline, FullScreenOutputIsLeftOutOfReads) {
  // What was printed before the program took the screen is output, also when it comes in the same
  // block as the switch to the full screen.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"apart", {"before\r\n", "\x1b[?1049h\x1b[Hfull screen stuff", "\x1b[?1049lafter\r\n"}},
      {"output and the switch together", {"before\r\n\x1b[?1049h\x1b[Hfull screen stuff", "\x1b[?1049lafter\r\n"}},
      {"all in one block", {"before\r\n\x1b[?1047h\x1b[Hfull screen stuff\x1b[?1047lafter\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    for (const auto& chunk : c.chunks) sh.feed(chunk);
    EXPECT_FALSE(sh.state.tui_active);
    ASSERT_EQ(sh.state.tui_spans.size(), 1u);
    auto out = read_agent_output(sh.state, "a");
    EXPECT_EQ(out.text, "before\nafter\n");
    EXPECT_EQ(sh.state.pending_notes.back(),
              "full-screen program output left out (its screens were returned while it ran)");
  }
}

TEST(SessionPipeline, OldOutputIsDroppedFromMemoryAndCounted) {
  Shell sh;
  std::string block(64 * 1024 - 1, 'x');
  block += '\n';
  for (int i = 0; i < 48; ++i) sh.feed(block);  // 3 MiB
  EXPECT_LE(sh.state.transcript.size(), kTranscriptLimit);
  EXPECT_GE(sh.state.transcript.size(), kTranscriptKeep);
  EXPECT_EQ(sh.state.transcript_base + sh.state.transcript.size(), 48u * 64 * 1024);
  auto out = read_agent_output(sh.state, "late");
  EXPECT_FALSE(out.text.starts_with("[pelk:")) << "a new agent starts at the kept output";
  sh.state.agent_reads["old"].read_offset = 0;
  auto old = read_agent_output(sh.state, "old");
  EXPECT_TRUE(old.text.starts_with(fmt::format("[pelk: {} bytes of output dropped from memory; see `session log`]\n",
                                               sh.state.transcript_base)))
      << old.text.substr(0, 80);
}

TEST(SessionPipeline, StateJudgementAtTheHookPromptAndAtAPasswordLine) {
  Shell sh;
  sh.feed(kMark0 + "user@host:~$ ");
  sh.state.last_output -= std::chrono::seconds(1);
  auto idle = judge_session_state(sh.state, std::chrono::milliseconds(300));
  EXPECT_EQ(idle.state, SessionState::WaitingInput);
  EXPECT_EQ(idle.prompt, PromptKind::Shell);
  sh.state.input_since_mark = true;
  sh.feed("\r\n[sudo] password for bob: ");
  sh.state.last_output -= std::chrono::seconds(1);
  auto pw = judge_session_state(sh.state, std::chrono::milliseconds(300));
  EXPECT_EQ(pw.state, SessionState::WaitingInput);
  EXPECT_EQ(pw.prompt, PromptKind::Password);
  sh.feed("\r\n");
  EXPECT_EQ(session_current_line(sh.state), "[sudo] password for bob:");
}

TEST(SessionScreen, HighlightedCellsAreMarked) {
  TerminalScreen screen(5, 30);
  screen.feed("  File  \x1b[44mEdit\x1b[0m  View\r\none\r\n\x1b[7mtwo\x1b[0m\r\nthree");
  auto text = render_screen_text(screen);
  EXPECT_EQ(text, "  File  «Edit»  View\none\n«two»\nthree\n\n");
}

TEST(SessionScreen, ControlSequencesWithTooManyParametersAreCut) {
  // libvterm 0.1.4 corrupts its memory on more than 16 parameters: a hostile server's output, whole
  // or cut anywhere, leaves a screen that still works.
  const std::string semicolons = "\x1b[1" + std::string(40, ';') + "31mred\x1b[0m ok";
  // Whatever libvterm keeps an escape open on (C0 controls, intermediates, DEL, bytes above 0x7F)
  // may stand between the ESC and its [.
  for (std::string between : {std::string(3, '\0'), std::string("("), std::string("\x7f"),
                              std::string("\xef\xbf\xbd"), std::string("\xff\xff")}) {
    const std::string colons = "\x1b" + between + "[" + std::string(30, ':') + "4mx\x1b[0m";
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{20}}) {
      SCOPED_TRACE(testing::PrintToString(between) + " " + std::to_string(cut));
      TerminalScreen screen(5, 30);
      screen.feed(semicolons.substr(0, cut));
      screen.feed(semicolons.substr(cut));
      screen.feed("\r\n" + colons);
      EXPECT_EQ(screen.row_text(0), "red ok" + std::string(24, ' '));
      EXPECT_EQ(screen.row_text(1), "x" + std::string(29, ' '));
    }
  }
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

TEST(SessionAutofill, SudoPasswordOnceAndStopsWhenRejected) {
  Shell sh;
  sh.state.sudo_password = "s3cret-pw";
  EXPECT_FALSE(output_then_quiet(sh.state, "Password: "));  // a plain prompt only after a sudo command
  sh.feed("\r\n");
  sh.state.sudo_typed = true;
  auto answer = output_then_quiet(sh.state, "[sudo] password for bob: ");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "s3cret-pw\r");
  EXPECT_FALSE(output_then_quiet(sh.state, " ")) << "the same prompt line is answered once";
  EXPECT_FALSE(output_then_quiet(sh.state, "\r\nSorry, TRY AGAIN.\r\n[sudo] password for bob: "));
  EXPECT_TRUE(sh.state.autofill_disabled);
  EXPECT_EQ(sh.state.pending_notes.back(), "stored sudo password was rejected; auto-fill disabled for this session");
  EXPECT_FALSE(output_then_quiet(sh.state, "\r\n[sudo] password for bob: "));
}

// An answer's own echo puts the cursor on a blank row below the prompt, which is then still the
// line looked at: the same occurrence is never answered twice, a prompt printed again is.
TEST(SessionAutofill, AnsweredPromptIsNotAnsweredAgainAfterItsEcho) {
  Shell sh;
  sh.state.responders.push_back(ResponderEntry{"Name:", *Regex::compile("Name:"), "bob", true});
  sh.state.sudo_password = "s3cret-pw";
  for (int i = 0; i < 30; ++i) sh.feed("filler line\r\n");  // the prompt sits on the bottom row and scrolls
  struct Step {
    std::string output;
    std::optional<std::string> answer;
  };
  const Step steps[] = {
      {"Name: ", "bob\r"},
      {"bob\r\n", std::nullopt},
      {"", std::nullopt},
      {"Name: ", "bob\r"},  // a second `read -p` prints its prompt again
      {"bob\r\n[bob][bob]\r\n$ sudo -k; sudo id\r\n[sudo] password for u: ", "s3cret-pw\r"},
      {"\r\n", std::nullopt},
      {"0\r\n$ ", std::nullopt},
  };
  for (const auto& step : steps) {
    if (step.output.find("sudo") != std::string::npos) sh.state.sudo_typed = true;
    EXPECT_EQ(output_then_quiet(sh.state, step.output), step.answer) << step.output;
  }
}

TEST(SessionAutofill, FirstMatchingResponderAnswers) {
  Shell sh;
  sh.state.responders.push_back(ResponderEntry{"Continue\\?", *Regex::compile("Continue\\?"), "y", false});
  sh.state.responders.push_back(ResponderEntry{"\\?", *Regex::compile("\\?"), "n", true});
  auto answer = output_then_quiet(sh.state, "Continue? ");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "y");
  EXPECT_EQ(sh.state.pending_notes.back(), "auto-responded to prompt matching \"Continue\\\\?\"");
  auto next = output_then_quiet(sh.state, "y\r\nReally? ");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "n\r");
}

}  // namespace
}  // namespace pelk
