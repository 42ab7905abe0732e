// Automatic answers fed with what a shell prints around them: only a program's prompt is answered,
// once; neither the echo of a typed line that holds the prompt's text, nor the shell's own prompt;
// and a prompt answered that way is not a session waiting for input.
#include <gtest/gtest.h>

#include "core/text/redact.h"
#include "engine/session/autofill.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/own_line.h"
#include "engine/session/pipeline.h"
#include "engine/session/readers.h"
#include "support/quiet_output.h"

namespace pelk {
namespace {

const std::string kMark0 = "\x1b]6973;P;0\x07";
const std::string kPrompt = kMark0 + "root@vm:~# ";

struct Shell {
  SessionOutputState state{24, 80, std::nullopt};

  std::optional<std::string> feed(std::string_view bytes) { return output_then_quiet(state, bytes); }
  // What `session run` records before it types its marked line.
  void run(const std::string& id, const std::string& command) {
    note_typed_at_prompt(state);
    state.last_input = state.transcript_end();
    ++state.inputs_typed;
    state.input_since_mark = true;
    state.pending_run = PendingRun{id, "__PELK_B_" + id, run_end_pattern(id), false, 0, false, 0, 0, "a"};
    arm_own_line(state, std::string_view(), false, command);
  }
  // What `session send` records before it writes.
  void send(const std::string& input) {
    const bool at_prompt = state.at_prompt();
    note_typed_at_prompt(state);
    state.last_input = state.transcript_end();
    ++state.inputs_typed;
    if (input.find_first_of("\r\n") != std::string::npos) state.input_since_mark = true;
    start_input_echo(state, input, at_prompt);
    state.input_row = cursor_row_id(state.emulator) + 1;
  }
  // The shell's echo of a run's marked line.
  static std::string echo_of_run(const std::string& id, const std::string& command) {
    std::string typed = marked_command_line(command, id, false);
    typed.pop_back();
    return typed + "\r\n";
  }
};

struct Step {
  std::string output;
  std::optional<std::string> answer;
};

void play(Shell& sh, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << ": " << testing::PrintToString(steps[i].output));
    EXPECT_EQ(sh.feed(steps[i].output), steps[i].answer);
  }
}

std::size_t notes_with(const SessionOutputState& state, std::string_view text) {
  std::size_t n = 0;
  for (const auto& note : state.pending_notes) n += note.find(text) != std::string::npos;
  return n;
}

// A run whose command prints the prompt a responder answers: the shell echoes the marked line (the
// prompt's text is in it) before it runs it, often in a block of its own. Answering that echo types the
// reply ahead of the real prompt, which is then answered again: the second reply runs at the shell.
TEST(SessionAutofill, TheEchoOfARunsLineIsNotAPrompt) {
  const std::string command = "read -p 'Name? ' a; echo a=$a";
  struct Case {
    std::string name;
    bool cut;  // the echo comes in two blocks, the first ending right after the prompt's text
  };
  const std::vector<Case> cases = {{"the echo in a block of its own", false},
                                   {"the echo cut right after the prompt's text", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.state.responders.push_back(ResponderEntry{"Name\\?", *Regex::compile("Name\\?"), "bob", true});
    sh.feed(kPrompt);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::string id = "abcd234" + std::to_string(round);
      sh.run(id, command);
      const std::string echo = Shell::echo_of_run(id, command);
      const std::size_t cut = c.cut ? echo.find("Name? ") + 6 : echo.size();
      std::vector<Step> steps;
      for (const auto& block : {echo.substr(0, cut), echo.substr(cut)}) {
        if (!block.empty()) steps.push_back({block, std::nullopt});
      }
      steps.push_back({"__PELK_B_" + id + "\r\n", std::nullopt});
      steps.push_back({"Name? ", "bob\r"});
      steps.push_back({"bob\r\n", std::nullopt});
      steps.push_back({"a=bob\r\n\r\n__PELK_E_" + id + "_0\r\n", std::nullopt});
      steps.push_back({kPrompt, std::nullopt});
      play(sh, steps);
      read_agent_output(sh.state, "a");
    }
    EXPECT_EQ(notes_with(sh.state, "auto-responded"), 3u);
  }
}

// Output that holds a prompt's text is no prompt: a command that prints earlier command lines
// (`history`) or a file with the prompt's words shows them on whole lines, and the cursor moves on
// below them. Only the text left of the cursor on its own row, once the output paused, can be a
// prompt that waits.
TEST(SessionAutofill, PrintedLinesHoldingThePromptsTextAreNotAnswered) {
  const std::string command = "read -p 'Name? ' a; echo a=$a";
  struct Case {
    std::string name;
    std::string listing;   // the unchecked run's command
    std::vector<std::string> blocks;  // its output, block by block
  };
  const std::vector<Case> cases = {
      {"history, one line per block", "history",
       {"    1  read -p 'Name? ' a; echo a=$a\r\n", "    2  history\r\n"}},
      {"a file's lines", "cat notes", {"Name? given\r\n", "Name? again\r\n", "end\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.state.responders.push_back(ResponderEntry{"Name\\?", *Regex::compile("Name\\?"), "bob", true});
    sh.feed(kPrompt);
    sh.run("abcd2340", command);
    play(sh, {{Shell::echo_of_run("abcd2340", command) + "__PELK_B_abcd2340\r\n", std::nullopt},
              {"Name? ", "bob\r"},
              {"bob\r\na=bob\r\n__PELK_E_abcd2340_0\r\n", std::nullopt},
              {kPrompt, std::nullopt}});
    read_agent_output(sh.state, "a");
    sh.run("abcd2341", c.listing);
    std::vector<Step> steps = {{Shell::echo_of_run("abcd2341", c.listing) + "__PELK_B_abcd2341\r\n", std::nullopt}};
    for (const auto& block : c.blocks) steps.push_back({block, std::nullopt});
    steps.push_back({"__PELK_E_abcd2341_0\r\n", std::nullopt});
    steps.push_back({kPrompt, std::nullopt});
    play(sh, steps);
    EXPECT_EQ(notes_with(sh.state, "auto-responded"), 1u);
  }

  // A block that ends inside such a line looks like a prompt until the rest comes, at once: the answer
  // waits for the output to pause, and the line's rest drops it.
  Shell sh;
  sh.state.responders.push_back(ResponderEntry{"Name\\?", *Regex::compile("Name\\?"), "bob", true});
  sh.feed(kPrompt);
  sh.run("abcd2341", "history");
  sh.feed(Shell::echo_of_run("abcd2341", "history") + "__PELK_B_abcd2341\r\n");
  EXPECT_TRUE(process_session_output(sh.state, "    1  read -p 'Name? "));
  const std::uint64_t armed_at = sh.state.transcript_end();
  EXPECT_FALSE(sh.feed("' a; echo a=$a\r\n    2  history\r\n"));
  EXPECT_FALSE(take_settled_answer(sh.state, armed_at));
  EXPECT_EQ(notes_with(sh.state, "auto-responded"), 0u);
}

// The echo of a line an agent sent that holds the prompt's text, and the shell's own prompt, are no
// prompts of a program either; a stored password is never typed at the shell's prompt.
TEST(SessionAutofill, NeitherASentLinesEchoNorTheShellsPromptIsAnswered) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string sent;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a sent line holding the prompt's text",
       "Name\\?",
       "read -p 'Name? ' a\r",
       {{"read -p 'Name? ' a", std::nullopt},
        {"\r\n", std::nullopt},
        {"Name? ", "bob\r"},
        {"bob\r\n", std::nullopt},
        {kPrompt, std::nullopt}}},
      {"the sent line and the prompt in one block",
       "Name\\?",
       "read -p 'Name? ' a\r",
       {{"read -p 'Name? ' a\r\nName? ", "bob\r"}, {"bob\r\n" + kPrompt, std::nullopt}}},
      {"the shell's own prompt matches", "~#", "", {{kPrompt, std::nullopt}, {"\r\n" + kPrompt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    sh.state.responders.push_back(ResponderEntry{c.pattern, *Regex::compile(c.pattern), "bob", true});
    EXPECT_FALSE(sh.feed("welcome\r\n" + kPrompt));
    if (!c.sent.empty()) sh.send(c.sent);
    play(sh, c.steps);
  }

  Shell sh;
  sh.state.sudo_password = "s3cret-pw";
  sh.state.sudo_typed = true;
  EXPECT_FALSE(sh.feed(kMark0 + "Password: "));
}

// What an answer brings never fires its rule again: typed at a shell's or an interpreter's prompt it
// runs, and the same prompt comes back. Prompts that read as a shell's or an interpreter's are never
// answered; after a rule's answer, until the next input, the rule answers only a line that reads as a
// prompt (a program asking again), and so does every rule before the hook first reports, while the
// login shell's prompt has no mark. Another rule answers its own prompt after the first one's answer.
TEST(SessionAutofill, WhatAnAnswerBringsNeverFiresItsRuleAgain) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rules;
    bool hooked;           // the hook reported (a prompt mark) before a run of `command`
    std::string command;
    std::vector<Step> steps;  // after the run's begin marker; "" sends the next step's output as typed input
  };
  const std::vector<Case> cases = {
      {"an inner shell's prompt", {{".", "hi"}}, true, "bash --norc", {{"bash-5.2# ", std::nullopt}}},
      {"an interpreter's prompt", {{".", "hi"}}, true, "python3",
       {{"Python 3.11.2\r\n>>> ", std::nullopt}, {"\r\n... ", std::nullopt}}},
      {"an unknown prompt, then its answer's reply and the prompt again",
       {{".", "hi"}},
       true,
       "sh",
       {{"box> ", "hi\r"},
        {"hi\r\n", std::nullopt},
        {"sh: 1: hi: not found\r\nbox> ", std::nullopt},
        {"", std::nullopt},
        {"ls\r\n", std::nullopt},
        {"a.txt\r\nbox> ", "hi\r"}}},
      {"a program asking again", {{".", "hi"}}, true, "for i in 1 2; do read -p 'Name? ' a; done",
       {{"Name? ", "hi\r"}, {"hi\r\n", std::nullopt}, {"Name? ", "hi\r"}}},
      {"two rules, each answering its own prompt once",
       {{"Name>", "bob"}, {"Host>", "db1"}},
       true,
       "setup",
       {{"Name> ", "bob\r"}, {"bob\r\nHost> ", "db1\r"}, {"db1\r\nbad host\r\nHost> ", std::nullopt}}},
      {"the login before the hook reports", {{".", "hi"}}, false, "",
       {{"Last login: today\r\nbox> ", std::nullopt}, {"\r\nTerminal type? ", "hi\r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell sh;
    for (const auto& [pattern, reply] : c.rules) {
      sh.state.responders.push_back(ResponderEntry{pattern, *Regex::compile(pattern), reply, true});
    }
    if (c.hooked) {
      EXPECT_FALSE(sh.feed(kPrompt));
      sh.run("abcd2346", c.command);
      EXPECT_FALSE(sh.feed(Shell::echo_of_run("abcd2346", c.command) + "__PELK_B_abcd2346\r\n"));
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i << ": " << testing::PrintToString(c.steps[i].output));
      if (c.steps[i].output.empty()) {
        ASSERT_LT(++i, c.steps.size());
        const std::string& echo = c.steps[i].output;
        sh.send(echo.substr(0, echo.find('\r')) + "\r");
      }
      EXPECT_EQ(sh.feed(c.steps[i].output), c.steps[i].answer);
    }
  }
}

// Once answered, a prompt waits for nothing: the session is running (and later quiet), never waiting
// for input at that prompt, also after the answer's line feed left the cursor below it. A prompt shown
// again after a rejected password is waiting.
TEST(SessionAutofill, AnAnsweredPromptIsNotWaitingForInput) {
  Shell sh;
  sh.state.sudo_password = "s3cret-pw";
  sh.feed(kPrompt);
  sh.run("abcd2345", "sudo -k; sudo id -un");
  sh.state.sudo_typed = true;
  sh.feed(Shell::echo_of_run("abcd2345", "sudo -k; sudo id -un") + "__PELK_B_abcd2345\r\n");
  auto judged = [&](std::chrono::seconds idle) {
    sh.state.last_output = SessionClock::now() - idle;
    return judge_session_state(sh.state, std::chrono::milliseconds(400));
  };
  struct Step {
    std::string output;
    bool answered;
    SessionState state;  // after 1 s without output
    std::optional<PromptKind> prompt;
  };
  const std::vector<Step> steps = {
      {"[sudo] password for bob: ", true, SessionState::Running, std::nullopt},
      {"\r\n", false, SessionState::Running, std::nullopt},
      {"Sorry, try again.\r\n[sudo] password for bob: ", false, SessionState::WaitingInput, PromptKind::Password},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.output));
    EXPECT_EQ(sh.feed(step.output).has_value(), step.answered);
    auto reading = judged(std::chrono::seconds(1));
    EXPECT_EQ(reading.state, step.state);
    EXPECT_EQ(reading.prompt, step.prompt);
  }
  EXPECT_TRUE(sh.state.autofill_disabled);

  Shell quiet;
  quiet.state.responders.push_back(ResponderEntry{"Name\\?", *Regex::compile("Name\\?"), "bob", true});
  quiet.feed(kPrompt);
  quiet.run("abcd2345", "read -p 'Name? ' a; read b");
  quiet.feed(Shell::echo_of_run("abcd2345", "read -p 'Name? ' a; read b") + "__PELK_B_abcd2345\r\nName? ");
  quiet.feed("bob\r\n");
  quiet.state.last_output = SessionClock::now() - std::chrono::seconds(3);
  auto reading = judge_session_state(quiet.state, std::chrono::milliseconds(400));
  EXPECT_EQ(reading.state, SessionState::Quiet) << "the answered row is not a prompt still asking";
  EXPECT_EQ(reading.prompt, std::nullopt);
}

}  // namespace
}  // namespace pelk
