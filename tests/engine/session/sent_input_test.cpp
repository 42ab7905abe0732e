// What the session makes of input sent to it, fed the bytes a shell prints: the description the
// session log and the audit trail get, each in its own words (a password withheld, secrets
// masked), and the exit code a later wait reports for the command that ended last since a run began.
#include <gtest/gtest.h>

#include "engine/session/marker.h"
#include "engine/session/pipeline.h"
#include "engine/session/session_info.h"

namespace pelk {
namespace {

const std::string kMark0 = "\x1b]6973;P;0\x07";

std::string mark(int status) { return "\x1b]6973;P;" + std::to_string(status) + "\x07"; }

struct Shell {
  SessionOutputState state{24, 80, std::nullopt};

  Shell() { state.known_secrets = {"Sekr1t-Value"}; }
  void feed(std::string_view bytes) { process_session_output(state, bytes); }
  // A line typed at the prompt (a send with Enter, or a run's marked line).
  void enter() { state.input_since_mark = true; }
  // What `session run` records before it types its line.
  void start_run(const std::string& id) {
    enter();
    state.pending_run = PendingRun{id, "__PELK_B_" + id, run_end_pattern(id), false, 0, false, 0, 0, "a"};
    state.end_since_run = SessionOutputState::EndSinceRun{};
  }
};

TEST(SentInputDescription, ThePromptTheInputMeetsDecidesWhatIsTold) {
  struct Case {
    const char* name;
    std::string screen;  // what the shell printed after its prompt mark and a typed line
    std::optional<std::string> text;
    bool paste;
    std::optional<std::string> keys;
    bool enter;
    std::string want;        // the session's own echo: the last command, the log's input note
    std::string want_audit;  // the audit line's: its text part, then the marks
  };
  const std::string at_prompt = "$ ";
  const std::string password = "\r\n[sudo] password for ann: ";
  const std::vector<Case> cases = {
      {"plain text at the shell", at_prompt, "echo hi", false, std::nullopt, true, "echo hi [enter]",
       "echo hi [enter]"},
      {"a stored secret is masked", at_prompt, "echo Sekr1t-Value", false, std::nullopt, true, "echo ****** [enter]",
       "echo ****** [enter]"},
      {"text at a password prompt", password, "hunter2", false, std::nullopt, true,
       "[7 chars withheld: password prompt] [enter]", "[7 chars withheld: password prompt] [enter]"},
      {"characters, not bytes, are counted", password, "p\xc3\xa4ss", false, std::nullopt, false,
       "[4 chars withheld: password prompt]", "[4 chars withheld: password prompt]"},
      {"a paste at a password prompt is withheld too", password, "a\nb", true, std::nullopt, false,
       "[3 chars withheld: password prompt]", "[3 chars withheld: password prompt]"},
      {"a full-screen program showing a password line", "\x1b[?1049h\x1b[HPassword: ", "Sekr1t-Value x", false,
       std::nullopt, true, "****** x [enter]", "****** x [enter]"},
      {"a three-line paste", at_prompt, "echo a\necho b\necho c\n", true, std::nullopt, false,
       "[paste: 21 chars, 3 lines]", "[paste: 21 chars]"},
      {"a short paste with enter", at_prompt, "pwd", true, std::nullopt, true, "[paste: 3 chars, 1 lines] [enter]",
       "[paste: 3 chars] [enter]"},
      {"an empty paste is one line", at_prompt, "", true, std::nullopt, false, "[paste: 0 chars, 1 lines]",
       "[paste: 0 chars]"},
      {"keys only", at_prompt, std::nullopt, false, "down*3,enter", false, "[keys:down*3,enter]",
       " [keys:down*3,enter]"},
      {"keys with enter", at_prompt, std::nullopt, false, "down", true, "[keys:down] [enter]", " [keys:down] [enter]"},
      {"keys at a password prompt are told as written", password, std::nullopt, false, "ctrl-c", false,
       "[keys:ctrl-c]", " [keys:ctrl-c]"},
      {"text, keys and enter", at_prompt, "ls", false, "tab", true, "ls [keys:tab] [enter]", "ls [keys:tab] [enter]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.feed(kMark0 + "$ ");
    if (c.screen != at_prompt) {
      sh.enter();
      sh.feed("sudo -k; sudo id" + c.screen);
    }
    EXPECT_EQ(describe_session_input(sh.state, c.text, c.paste, c.keys, c.enter), c.want);
    AuditFields audit = audit_session_input(sh.state, c.text, c.paste, c.keys, c.enter);
    EXPECT_EQ(audit.command.value_or("") + audit.command_marks.value_or(""), c.want_audit);
  }
}

// A wait that finds the shell at its prompt reports how the command that ended last since the
// latest run began ended, however much of it an agent already read.
TEST(SentInputDescription, TheLastCommandsEndSinceTheRunBeganIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "run", "enter", or bytes the shell prints
    std::optional<std::int64_t> want;
  };
  const std::string begin = "__PELK_B_abcd2345\r\n";
  const std::string end9 = "\r\n__PELK_E_abcd2345_9\r\n";
  const std::vector<Case> cases = {
      {"no run yet: a typed line's end is not kept", {"enter", "x\r\n" + mark(3) + "$ "}, std::nullopt},
      {"a run still going", {"run", begin, "Name? "}, std::nullopt},
      {"the run's end, then the mark its line brings", {"run", begin, "Name? ", "enter", "bob\r\n" + end9 + kMark0 + "$ "},
       9},
      {"the end marker and the mark in separate blocks", {"run", begin, end9, kMark0, "$ "}, 9},
      {"a line typed after the run's end", {"run", begin, end9 + kMark0 + "$ ", "enter", "\r\n" + mark(4) + "$ "}, 4},
      {"a line that ended without a status", {"run", begin, end9 + kMark0 + "$ ", "enter", "\r\n\x1b]6973;P\x07$ "},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.feed(kMark0 + "$ ");
    for (const auto& step : c.steps) {
      if (step == "run") sh.start_run("abcd2345");
      else if (step == "enter") sh.enter();
      else sh.feed(step);
    }
    std::optional<std::int64_t> got;
    if (sh.state.end_since_run) got = sh.state.end_since_run->exit_code;
    EXPECT_EQ(got, c.want);
  }
}

// Interrupted at its prompt, a run has ended with the status the prompt mark reports (130 without one).
TEST(SentInputDescription, AnInterruptedRunEndsWithItsMarksStatus) {
  for (auto [bytes, want] : {std::pair<std::string, std::int64_t>{mark(130) + "$ ", 130},
                             std::pair<std::string, std::int64_t>{"\x1b]6973;P\x07$ ", 130}}) {
    Shell sh;
    sh.feed(kMark0 + "$ ");
    sh.start_run("abcd2345");
    sh.feed("__PELK_B_abcd2345\r\n^C\r\n");
    sh.state.interrupt_sent = true;
    sh.feed(bytes);
    ASSERT_TRUE(sh.state.end_since_run);
    EXPECT_EQ(sh.state.end_since_run->exit_code, want);
    EXPECT_EQ(sh.state.status_at_prompt(), want);
  }
}

}  // namespace
}  // namespace pelk
