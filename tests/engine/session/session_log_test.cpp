// The session log records what was typed from the input side (run and input notes), never the
// terminal's echo of it: a line editor wrapping a long line repeats characters at the wrap, and the
// session's own lines (the prompt hook, a run's marked line) are bookkeeping. The prompts the input
// was typed at stay, as the terminal showed them. Fed with what bash prints.
#include <gtest/gtest.h>

#include <functional>

#include "core/text/redact.h"
#include "core/text/transcript.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/own_line.h"
#include "engine/session/pipeline.h"
#include "engine/session/transcript.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

const std::string kMark0 = "\x1b]6973;P;0\x07";
const std::string kPrompt = kMark0 + "root@vm:~# ";
constexpr std::size_t kPromptLen = 11;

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

std::string note(const std::string& text) { return "\r\n\xEE\x80\x8F" + text + "\r\n"; }

TEST(SessionLog, HoldsWhatWasTypedNotItsEcho) {
  test::TempDir dir("pelk-slog");
  SessionOutputState state(8, 40, std::nullopt);
  state.log_file.reset(std::fopen((dir.path() / "s.log").c_str(), "ab"));
  ASSERT_TRUE(state.log_file);
  auto feed = [&](std::string_view bytes) { process_session_output(state, bytes); };

  feed("welcome\r\n" + kMark0 + "root@vm:~# ");
  // The prompt hook line, typed by the session itself.
  std::string hook = prompt_hook_script();
  arm_own_line(state, hook, true, "");
  hook.pop_back();
  feed(readline_echo(hook, 40, kPromptLen) + "\r\n" + kPrompt);

  // A run of a command longer than a row: the log gets the command once, as typed, then its output.
  const std::string command = "echo a command line that wraps around forty columns";
  note_typed_at_prompt(state);
  state.input_since_mark = true;
  write_session_log_note(state, "run " + command);
  state.pending_run = PendingRun{"abcd2345", "__PELK_B_abcd2345", run_end_pattern("abcd2345"), false, 0, false, 0, 0,
                                 "a"};
  arm_own_line(state, std::string_view(), false, command);
  std::string marked = marked_command_line(command, "abcd2345", false);
  marked.pop_back();
  feed(readline_echo(marked, 40, kPromptLen));
  feed("\r\n\x1b[?2004l\r__PELK_B_abcd2345\r\na command line that wraps around forty columns\r\n");
  feed("\r\n__PELK_E_abcd2345_0\r\n" + kPrompt);

  // A line an agent sent, wrapped too.
  const std::string sent = "echo an agent typed this line, longer than a row";
  note_typed_at_prompt(state);
  state.input_since_mark = true;
  start_input_echo(state, sent + "\r", true);
  write_session_log_note(state, "input " + sent + " [enter]");
  feed(readline_echo(sent, 40, kPromptLen) + "\r\n");
  feed("an agent typed this line, longer than a row\r\n" + kPrompt);
  flush_session_log(state, true, false);

  // The prompts stay, each where the shell drew it (the one the hook line was typed at goes with that
  // line: the shell draws it again).
  EXPECT_EQ(test::read_file(dir.path() / "s.log"),
            "welcome\r\nroot@vm:~# " + note("run " + command) +
                "a command line that wraps around forty columns\r\n\r\n" + "__PELK_E_abcd2345_0\r\nroot@vm:~# " +
                note("input " + sent + " [enter]") + "an agent typed this line, longer than a row\r\n" + "root@vm:~# ");
}

// A run typed after the prompt's mark, before the shell drew its prompt (a run right after another on
// a loaded host): the shell draws that prompt late, in front of the run's echo, behind the terminal's
// own echo of the line or of its start. The log keeps the prompt, on a row of its own, and no echo,
// also when the command holds a secret the session knows (its echo shows the secret's mask).
TEST(SessionLog, KeepsAPromptDrawnAfterARunsLineWasTyped) {
  const std::string prompt = "\x1b[?2004hroot@vm:~# ";
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string& marked, const std::string& begun)> chunks;
  };
  const std::vector<Case> cases = {
      {"the shell took the terminal first",
       [&](const std::string& m, const std::string& b) {
         return std::vector<std::string>{prompt + m.substr(0, 30), m.substr(30) + b};
       }},
      {"the terminal echoed the line, then the shell drew its prompt and the line",
       [&](const std::string& m, const std::string& b) {
         return std::vector<std::string>{m + "\r\n", prompt + m + b};
       }},
      {"the terminal echoed the line's start only",
       [&](const std::string& m, const std::string& b) {
         return std::vector<std::string>{m.substr(0, 20), prompt + m + b};
       }},
  };
  for (const std::string word : {"ran", "Secret-42"}) {
    const std::string command = "echo " + word;
    std::string marked = marked_command_line(command, "abcd2345", false);
    marked.pop_back();  // its line feed
    const std::string begun = "\r\n\x1b[?2004l\r__PELK_B_abcd2345\r\n" + word + "\r\n\r\n__PELK_E_abcd2345_0\r\n";
    const std::string shown = word == "ran" ? word : std::string(kSecretMask);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + command);
      test::TempDir dir("pelk-slog");
      SessionOutputState state(24, 200, std::nullopt);
      state.known_secrets = {"Secret-42"};
      state.longest_secret = 9;
      state.log_file.reset(std::fopen((dir.path() / "s.log").c_str(), "ab"));
      ASSERT_TRUE(state.log_file);
      auto feed = [&](std::string_view bytes) { process_session_output(state, bytes); };
      feed(kMark0 + prompt + "true\r\n" + kMark0);
      note_typed_at_prompt(state);
      state.input_since_mark = true;
      write_session_log_note(state, "run " + command);
      state.pending_run = PendingRun{"abcd2345", "__PELK_B_abcd2345", run_end_pattern("abcd2345"), false, 0, false,
                                     0, 0, "a"};
      arm_own_line(state, marked + "\n", false, command);
      for (const auto& chunk : c.chunks(marked, begun)) feed(chunk);
      feed(kMark0 + prompt);
      flush_session_log(state, true, false);
      EXPECT_EQ(render_transcript(test::read_file(dir.path() / "s.log")),
                (std::vector<std::string>{"root@vm:~# true", "", "$ echo " + shown, "root@vm:~#", shown, "", "[exit 0]",
                                          "root@vm:~#"}));
    }
  }
}

}  // namespace
}  // namespace pelk
