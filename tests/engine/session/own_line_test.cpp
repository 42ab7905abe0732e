// What the session types and prints for itself stays off the screen: a run's marked line and its
// markers, the prompt hook line, markers cut between two chunks; fed with what bash prints for them.
#include <gtest/gtest.h>

#include "engine/session/marker.h"
#include "engine/session/own_line.h"
#include "engine/session/pipeline.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"

namespace pelk {
namespace {

const std::string kMark0 = "\x1b]6973;P;0\x07";

// The screen's rows down to the last one holding text.
std::vector<std::string> screen_rows(const SessionOutputState& state) {
  std::vector<std::string> rows;
  std::string text = render_screen_text(state.emulator);
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    rows.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// bash's line editor writing a typed line into `cols` columns after a prompt of `prompt_len`: where a
// row fills up it writes the next row's first character, returns and writes it again.
std::string readline_echo(const std::string& line, std::size_t cols, std::size_t prompt_len) {
  std::string out;
  std::size_t col = prompt_len;
  for (std::size_t i = 0; i < line.size(); ++i) {
    out += line[i];
    if (++col == cols && i + 1 < line.size()) {
      out += line[i + 1];
      out += '\r';
      col = 0;
    }
  }
  return out;
}

struct Shell {
  SessionOutputState state;
  Shell(std::uint16_t rows = 24, std::uint16_t cols = 80) : state(rows, cols, std::nullopt) {}

  void feed(std::string_view bytes) { process_session_output(state, bytes); }
  // What `session run` records before it types its line.
  void start_run(const std::string& id, const std::string& command, std::string_view typed = {}) {
    state.last_input = state.transcript_end();
    state.input_since_mark = true;
    state.pending_run = PendingRun{id, "__PELK_B_" + id, run_end_pattern(id), false, 0, false, 0, 0, "a"};
    arm_own_line(state, typed, false, command);
  }
};

TEST(SessionOwnLines, ARunShowsItsCommandNeverItsMarkedLineOrMarkers) {
  struct Case {
    std::string name;
    std::uint16_t rows, cols;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"short", 24, 80, "echo hello"},
      {"a marked line wrapped over rows", 24, 40, "echo hello"},
      {"a marked line taller than the screen", 5, 20, "echo hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh(c.rows, c.cols);
    sh.feed("banner\r\n" + kMark0 + "$ ");
    sh.start_run("abcd2345", c.command);
    std::string typed = marked_command_line(c.command, "abcd2345", false);
    typed.pop_back();
    sh.feed(readline_echo(typed, c.cols, 2));
    sh.feed("\r\n\x1b[?2004l\r__PELK_B_abcd2345\r\nhello\r\n");
    sh.feed("\r\n__PELK_E_abcd2345_0\r\n" + kMark0 + "\x1b[?2004h$ ");
    auto rows = screen_rows(sh.state);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3], "$ echo hello");
    EXPECT_EQ(rows[rows.size() - 2], "hello");
    EXPECT_EQ(rows.back(), "$");
    for (const auto& row : rows) EXPECT_EQ(row.find("PELK"), std::string::npos) << row;
    for (const auto& row : sh.state.emulator.scrollback_tail(100)) {
      EXPECT_EQ(row.find("PELK"), std::string::npos) << row;
      EXPECT_EQ(row.find("printf"), std::string::npos) << row;
    }
    EXPECT_EQ(session_current_line(sh.state), "$ ");
    auto out = read_agent_output(sh.state, "a");
    EXPECT_EQ(out.text, "hello\n");
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST(SessionOwnLines, OutputWithoutALineEndStillGetsThePromptOnARowOfItsOwn) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.start_run("abcd2345", "printf abc");
  sh.feed("x\r\n__PELK_B_abcd2345\r\nabc\r\n__PELK_E_abcd2345_0\r\n" + kMark0 + "$ ");
  EXPECT_EQ(screen_rows(sh.state), (std::vector<std::string>{"$ printf abc", "abc", "$"}));
}

// The line break the end marker prints before itself shows only where the output did not end its
// line, also when the output arrives cut just before the marker or inside it.
TEST(SessionOwnLines, TheEndMarkersBreakShowsOnlyAfterAnUnendedLine) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // after the begin marker
    std::vector<std::string> rows;
  };
  const std::string end = "__PELK_E_abcd2345_0\r\n" + kMark0 + "$ ";
  const std::vector<Case> cases = {
      {"one piece", {"hello\r\n\r\n" + end}, {"$ echo hello", "hello", "$"}},
      {"cut before the marker", {"hello\r\n\r\n", end}, {"$ echo hello", "hello", "$"}},
      {"cut inside the marker", {"hello\r\n\r\n__PELK_E_ab", end.substr(11)}, {"$ echo hello", "hello", "$"}},
      {"cut between the line ends", {"hello\r\n", "\r\n" + end}, {"$ echo hello", "hello", "$"}},
      {"an unended line, cut before the marker", {"hello\r\n", end}, {"$ echo hello", "hello", "$"}},
      {"a blank line of the output's own, cut", {"hello\r\n\r\n\r\n", end}, {"$ echo hello", "hello", "", "$"}},
      {"a blank line of the output's own, cut inside", {"hello\r\n\r\n\r\n__PELK_E_ab", end.substr(11)},
       {"$ echo hello", "hello", "", "$"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.feed(kMark0 + "$ ");
    sh.start_run("abcd2345", "echo hello");
    sh.feed("x\r\n__PELK_B_abcd2345\r\n");
    for (const auto& piece : c.pieces) sh.feed(piece);
    EXPECT_EQ(screen_rows(sh.state), c.rows);
  }
}

TEST(SessionOwnLines, MarkersCutBetweenTwoChunksLeaveTheScreen) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.start_run("abcd2345", "sleep 1");
  sh.feed("x\r\n__PELK_B_abcd");
  sh.feed("2345\r\n");
  EXPECT_EQ(screen_rows(sh.state), (std::vector<std::string>{"$ sleep 1"}));
  EXPECT_TRUE(sh.state.pending_run->begun);
  sh.feed("done\r\n\r\n__PELK_E_ab");
  sh.feed("cd2345_7\r\n" + kMark0 + "$ ");
  auto rows = screen_rows(sh.state);
  for (const auto& row : rows) EXPECT_EQ(row.find("PELK"), std::string::npos) << row;
  EXPECT_EQ(rows.back(), "$");
  EXPECT_EQ(sh.state.pending_run->exit_code, 7);
}

TEST(SessionOwnLines, ThePromptHookLineLeavesWithItsPrompt) {
  for (std::uint16_t cols : {200, 60}) {
    SCOPED_TRACE(cols);
    Shell sh(24, cols);
    sh.feed("Welcome\r\nroot@vm:~# ");
    std::string hook = prompt_hook_script();
    arm_own_line(sh.state, hook, true, "");
    hook.pop_back();
    sh.feed(readline_echo(hook, cols, 11) + "\r\n\x1b[?2004l\r");
    sh.feed(kMark0 + "\x1b[?2004hroot@vm:~# ");
    EXPECT_EQ(screen_rows(sh.state), (std::vector<std::string>{"Welcome", "root@vm:~#"}));
    EXPECT_FALSE(sh.state.own_line);
    // Nor does an agent reading the session get it.
    EXPECT_EQ(read_agent_output(sh.state, "b").text, "Welcome\n");
  }
}

// Typed before the shell read its terminal, the hook line is echoed twice: by the terminal at once and
// by the line editor after the first prompt. Neither stays, nor does anything of them reach a read.
TEST(SessionOwnLines, AHookLineTypedAheadOfTheShellLeavesBothEchoes) {
  Shell sh(24, 80);
  std::string hook = prompt_hook_script();
  arm_own_line(sh.state, hook, true, "");
  hook.pop_back();
  sh.feed(hook + "\r\n");
  sh.feed("Last login: today\r\n\x1b[?2004hroot@vm:~# ");
  sh.feed(readline_echo(hook, 80, 11) + "\r\n\x1b[?2004l\r");
  sh.feed(kMark0 + "\x1b[?2004hroot@vm:~# ");
  EXPECT_EQ(screen_rows(sh.state), (std::vector<std::string>{"root@vm:~#"}));
  EXPECT_EQ(read_agent_output(sh.state, "b").text, "");
}

// A shell slow to start reads the hook line late, after lines typed behind it (the locale line, the
// first command): every line it has not read yet waits for its own answer, and none of their echoes
// stays, nor the terminal's echo of them while the shell was not reading.
TEST(SessionOwnLines, LinesTypedBeforeTheShellReadsAnyLeaveTogether) {
  struct Case {
    std::string name;
    bool run;  // the second line is a run's, else another line of the session's own
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"the locale line", false, {"starting", "root@vm:~#"}},
      {"the first command", true, {"starting", "root@vm:~# echo hello", "hello", "root@vm:~#"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh(50, 80);
    sh.feed("starting\r\n");
    std::string hook = prompt_hook_script();
    arm_own_line(sh.state, hook, true, "");
    hook.pop_back();
    sh.feed(hook + "\r\n");
    // Until the shell reads it, the session shows what was there before the line.
    auto echo = unanswered_own_echo(sh.state);
    ASSERT_TRUE(echo);
    EXPECT_EQ(screen_line_before(sh.state, echo->row, echo->col).text, "starting");

    std::string second;
    if (c.run) {
      second = marked_command_line("echo hello", "abcd2345", true);
      sh.start_run("abcd2345", "echo hello", second);
    } else {
      second = " export LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
      arm_own_line(sh.state, second, true, "");
    }
    second.pop_back();
    sh.feed(second + "\r\n");
    sh.feed("\x1b[?2004hroot@vm:~# " + readline_echo(hook, 80, 11) + "\r\n\x1b[?2004l\r");
    sh.feed(kMark0 + "\x1b[?2004hroot@vm:~# " + readline_echo(second, 80, 11) + "\r\n\x1b[?2004l\r");
    if (c.run) sh.feed("__PELK_B_abcd2345\r\nhello\r\n\r\n__PELK_E_abcd2345_0\r\n");
    sh.feed(kMark0 + "\x1b[?2004hroot@vm:~# ");
    EXPECT_EQ(screen_rows(sh.state), c.rows);
    EXPECT_FALSE(sh.state.own_line);
    EXPECT_EQ(read_agent_output(sh.state, "b").text, c.run ? "hello\n" : "starting\n");
  }
}

TEST(SessionOwnLines, MarkerTextElsewhereStaysOutput) {
  Shell sh;
  sh.feed(kMark0 + "$ ");
  sh.feed("x\r\nsee __PELK_B_abcd2345\r\n__PELK_Bogus\r\n");
  auto rows = screen_rows(sh.state);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "see __PELK_B_abcd2345");
  EXPECT_EQ(rows[2], "__PELK_Bogus");
}

// On a loaded host the shell may echo the long hook line slowly: the session goes on waiting for the
// hook's first report while the shell is still printing, or the first command typed after the open
// would be taken for the hook's and get the rest of its echo as output. A shell that never reports is
// given up on, even one that never stops printing.
TEST(SessionOwnLines, TheHookIsWaitedForWhileTheShellStillPrints) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::chrono::milliseconds last_output;  // after the hook line was typed
    std::chrono::milliseconds waited;       // how long after the typing the wait ends
  };
  const std::vector<Case> cases = {
      {"silent since the hook line was typed", seconds(-1), kHookReportLimit},
      {"still echoing it 15 s later", seconds(15), seconds(15) + kHookReportLimit},
      {"printing without end", seconds(500), kHookReportCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOutputState state(24, 80, std::nullopt);
    const auto typed = SessionClock::now();
    state.hook_typed_at = typed;
    state.last_output = typed + c.last_output;
    EXPECT_EQ(hook_report_deadline(state) - typed, c.waited);
  }
}

}  // namespace
}  // namespace pelk
