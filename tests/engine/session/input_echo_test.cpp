// The echo of what an agent types is no output: found after the input (also when the line editor
// drew its prompt again, or wrapped the line), after a prompt mark for lines typed ahead, and left
// out of what agents read (the log leaves out only the echo); fed with what a terminal prints for it.
#include <gtest/gtest.h>

#include "core/text/terminal_text.h"
#include "core/text/transcript.h"
#include "engine/session/input_echo.h"
#include "engine/session/observation.h"
#include "engine/session/pipeline.h"
#include "engine/session/readers.h"
#include "engine/session/transcript.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

const std::string kMark0 = "\x1b]6973;P;0\x07";

struct Shell {
  SessionOutputState state{24, 80, std::nullopt};

  void feed(std::string_view bytes) { process_session_output(state, bytes); }
  // What `session send` records before it writes.
  void send(const std::string& input) {
    bool at_prompt = state.at_prompt();
    note_typed_at_prompt(state);
    state.last_input = state.transcript_end();
    if (input.find_first_of("\r\n") != std::string::npos) state.input_since_mark = true;
    start_input_echo(state, input, at_prompt);
  }
  std::string read(const std::string& agent = "a") { return read_agent_output(state, agent).text; }
};

TEST(SessionInputEcho, SqueezedTextKeepsOnlyWhatIsVisible) {
  struct Case {
    std::string text, squeezed;
  };
  const std::vector<Case> cases = {
      {"echo  hi\t", "echohi"},
      {"local e=$?; prin\rntf x", "locale=$?;printfx"},  // a row filled up: its last character comes again
      {"in *\r*__pelk_p*", "in*__pelk_p*"},
      {"a\rb", "ab"},
      {"\x07x\x7f", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(squeeze_echo_text(c.text), c.squeezed) << c.text;
}

TEST(SessionInputEcho, TheEchoOfASentLineIsNoOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"echo then output", {"echo sent", "\r\n", "sent\r\n" + kMark0 + "$ "}},
      {"the line editor drew the prompt again", {"echo sent", "root@vm:~# echo sent\r\nsent\r\n" + kMark0 + "$ "}},
      {"all in one chunk", {"echo sent\r\nsent\r\n" + kMark0 + "$ "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.feed(kMark0 + "$ ");
    sh.send("echo sent\r");
    for (const auto& chunk : c.chunks) sh.feed(chunk);
    EXPECT_EQ(sh.read(), "sent\n");
    EXPECT_EQ(sh.read("b"), "sent\n") << "another agent starts at the latest input too";
  }
}

// An agent that read a command's output before its prompt came back does not get that prompt with
// the next line's output.
TEST(SessionInputEcho, ThePromptALineIsTypedAtIsNoOutput) {
  Shell sh;
  sh.feed(kMark0 + "root@vm:~# ");
  sh.send("echo late\r");
  sh.feed("echo late\r\n\x1b[?2004l\rlate\r\n");
  EXPECT_EQ(sh.read(), "late\n");
  sh.feed(kMark0 + "\x1b[?2004hroot@vm:~# ");
  sh.send("echo next\r");
  sh.feed("echo next\r\n\x1b[?2004l\rnext\r\n" + kMark0 + "root@vm:~# ");
  EXPECT_EQ(sh.read(), "next\n");
}

// The prompt's mark came, but the shell had not drawn its prompt (nor taken the terminal back) when
// the line was typed: the terminal echoes it at once, and the shell draws its prompt late, in front
// of the line, and echoes the line again as it reads it. Neither echo, nor that prompt, is output,
// not even while they arrive; the log keeps that prompt where the shell drew it, and neither echo.
TEST(SessionInputEcho, APromptDrawnLateInFrontOfTheEchoIsNoOutput) {
  const std::string kPrompt = "\x1b[?2004hroot@vm:~# ";
  const std::string kRan = "\r\n\x1b[?2004l\rnext\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"the terminal echoed it, then the shell drew its prompt and the line",
       {"echo next", "\r\n", kPrompt + "echo next" + kRan}},
      {"the prompt and the line come in pieces", {"echo next\r\n", "\x1b[?2004h", "root@vm:~# ", "echo ", "next" + kRan}},
      {"all in one piece", {"echo next\r\n" + kPrompt + "echo next" + kRan}},
      {"the shell took the terminal first: one echo, behind the prompt", {kPrompt, "echo n", "ext" + kRan}},
      {"the terminal echoed the line's start only", {"echo ne", kPrompt + "echo ne", "xt" + kRan}},
      {"the cursor goes back to the row's start first", {"echo next\r\n", "\r\x1b[K" + kPrompt + "echo next" + kRan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("pelk-echo-log");
    Shell sh;
    sh.state.log_file.reset(std::fopen((dir.path() / "s.log").c_str(), "ab"));
    ASSERT_TRUE(sh.state.log_file);
    sh.feed(kMark0 + kPrompt);
    sh.send("echo before\r");
    write_session_log_note(sh.state, "input echo before [enter]");
    sh.feed("echo before\r\n\x1b[?2004l\rbefore\r\n");
    EXPECT_EQ(sh.read(), "before\n");
    sh.feed(kMark0);
    ASSERT_TRUE(sh.state.at_prompt());
    sh.send("echo next\r");
    write_session_log_note(sh.state, "input echo next [enter]");
    const std::uint64_t start = sh.state.transcript_end();
    for (const auto& chunk : c.chunks) {
      sh.feed(chunk);
      std::string shown = apply_terminal_line_edits(text_without_echo(sh.state, start, sh.state.transcript_end()));
      EXPECT_TRUE(std::string("next\n").starts_with(shown)) << "after " << debug_quoted(chunk) << ": " << shown;
    }
    EXPECT_FALSE(echo_on_screen(sh.state));
    sh.feed(kMark0 + kPrompt);
    EXPECT_EQ(sh.read(), "next\n");
    EXPECT_TRUE(sh.state.at_prompt());
    EXPECT_TRUE(sh.state.queued_lines.empty());
    flush_session_log(sh.state, true, false);
    EXPECT_EQ(render_transcript(test::read_file(dir.path() / "s.log")),
              (std::vector<std::string>{"root@vm:~#", "[input] echo before [enter]", "before", "",
                                        "[input] echo next [enter]", "root@vm:~#", "next", "root@vm:~#"}));
  }
}

// A prompt no rule knows is known once a line was typed at it.
TEST(SessionInputEcho, APromptTypedAtBeforeIsKnownWhenItIsDrawnLate) {
  Shell sh;
  sh.feed(kMark0 + "~~> ");
  sh.send("echo before\r");
  sh.feed("echo before\r\nbefore\r\n" + kMark0);
  EXPECT_EQ(sh.read(), "before\n");
  sh.send("echo next\r");
  sh.feed("echo next\r\n~~> echo next\r\nnext\r\n" + kMark0 + "~~> ");
  EXPECT_EQ(sh.read(), "next\n");
}

// Only the shell's drawing may stand in front of an echo: output that merely ends like the typed line
// is output, and so is what a command printed on the row where the late prompt begins.
TEST(SessionInputEcho, OutputThatEndsLikeTheTypedLineIsKept) {
  struct Case {
    std::string name;
    std::string before;  // fed before the line is typed
    std::vector<std::string> chunks;
    std::string output;
  };
  const std::string kTyped = "history 1\r";
  const std::vector<Case> cases = {
      {"at a drawn prompt", kMark0 + "root@vm:~# ", {"history 1\r\n    7  history 1\r\n"}, "    7  history 1\n"},
      {"at a prompt drawn late, echoed twice",
       kMark0,
       {"history 1\r\n", "root@vm:~# history 1\r\n", "    7  history 1\r\n"},
       "    7  history 1\n"},
      {"at a prompt drawn late, echoed once", kMark0, {"root@vm:~# history 1\r\n    7  history 1\r\n"},
       "    7  history 1\n"},
      {"a program that does not echo", "Token: ", {"got history 1\r\n"}, "got history 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.feed(c.before);
    sh.send(kTyped);
    for (const auto& chunk : c.chunks) sh.feed(chunk);
    sh.feed(kMark0 + "root@vm:~# ");
    EXPECT_EQ(sh.read(), c.output);
  }

  // The previous command ended its output without a line break, the next line was typed before its
  // prompt came: that output stays, and the next line's output starts a line of its own, as on the
  // screen (the echo that stood between them ended its row).
  Shell sh;
  sh.feed(kMark0 + "root@vm:~# ");
  sh.send("printf late\r");
  sh.feed("printf late\r\n");
  sh.send("echo next\r");
  sh.feed("late" + kMark0 + "root@vm:~# echo next\r\nnext\r\n" + kMark0 + "root@vm:~# ");
  EXPECT_EQ(sh.read(), "late\nnext\n");
}

TEST(SessionInputEcho, AnEchoStillArrivingIsSkippedAndUnechoedInputIsNot) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.send("echo slow; sleep 3; echo late\r");
  std::uint64_t start = sh.state.transcript_end();
  sh.feed("echo slow; sle");
  EXPECT_EQ(skip_input_echo(sh.state, start), sh.state.transcript_end());
  sh.feed("ep 3; echo late\r\nslow\r\n");
  std::uint64_t after = skip_input_echo(sh.state, start);
  EXPECT_EQ(sh.state.transcript.substr(sh.state.transcript_pos(after)), "slow\r\n");

  // A password prompt does not echo: what follows the input is output.
  Shell pw;
  pw.feed("Password: ");
  pw.send("hunter2\r");
  pw.feed("\r\nwelcome\r\n");
  EXPECT_EQ(pw.read(), "\nwelcome\n");
}

TEST(SessionInputEcho, ALineTypedAheadIsTheShellsOnceItEchoesAfterThePrompt) {
  // Typed while sleep runs: the terminal echoes it at once (here before or after sleep's end), the
  // shell reads it after its prompt.
  struct Case {
    std::string name;
    std::string terminal_echo, mark;  // fed in this order
  };
  const std::vector<Case> cases = {
      {"echoed while sleep runs", "echo MARK\r\n", kMark0},
      {"echoed once sleep ended", kMark0, "echo MARK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.feed(kMark0 + "$ ");
    sh.send("sleep 100\r");
    sh.feed("sleep 100\r\n");
    sh.send("echo MARK\r");
    sh.feed(c.terminal_echo);
    EXPECT_EQ(sh.read(), "");
    sh.feed(c.mark);
    sh.feed("$ echo MARK\r\n");
    EXPECT_FALSE(sh.state.at_prompt()) << "the shell is running the typed-ahead line";
    EXPECT_EQ(sh.read(), "");
    sh.feed("MARK\r\n" + kMark0 + "$ ");
    EXPECT_TRUE(sh.state.at_prompt());
    EXPECT_EQ(sh.read(), "MARK\n");
  }
}

TEST(SessionInputEcho, ALineAnotherProgramTookLeavesThePromptIdle) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.send("python3\r");
  sh.feed("python3\r\n>>> ");
  sh.send("exit()\r");
  sh.feed("exit()\r\n" + kMark0 + "$ ");
  EXPECT_TRUE(sh.state.at_prompt());
  // Keys are not text: nothing of them is looked for.
  sh.send("\x1b[A");
  EXPECT_TRUE(sh.state.input_echo.lines.empty());
}

}  // namespace
}  // namespace pelk
