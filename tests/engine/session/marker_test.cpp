/*
 * Checks the line that wraps a command in begin and end markers, the hook that makes a shell
 * report its prompt, and the splitter that takes those reports out of the output. The line and the
 * hook are compared as text and also run in real shells, so /bin/sh, /bin/bash and /bin/dash must
 * exist. The splitter gets its input chunk by chunk, and a carry string keeps an unfinished mark
 * between calls.
 */
#include "engine/session/marker.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace pelk {
namespace {

using test::run_process;

TEST(CommandMarkers, TypedLineForms) {
  // Trailing white space goes (Unicode white space too); leading white space stays.
  EXPECT_EQ(marked_command_line("ls -la  ", "abcd2345", false),
            " printf '%s_%s\\n' __PELK_B abcd2345; eval 'ls -la'; printf '\\n%s_%s_%s\\n' __PELK_E abcd2345 \"$?\"\n");
  // A plain word goes to eval without quotes; the space in 'ls -la' above needs them.
  EXPECT_EQ(marked_command_line("ls\n", "abcd2345", false),
            " printf '%s_%s\\n' __PELK_B abcd2345; eval ls; printf '\\n%s_%s_%s\\n' __PELK_E abcd2345 \"$?\"\n");
  EXPECT_EQ(marked_command_line(" ls\t\xE2\x80\x83", "abcd2345", false),
            " printf '%s_%s\\n' __PELK_B abcd2345; eval ' ls'; printf '\\n%s_%s_%s\\n' __PELK_E abcd2345 \"$?\"\n");
  EXPECT_EQ(marked_command_line("uptime", "abcd2345", false),
            " printf '%s_%s\\n' __PELK_B abcd2345; eval uptime; printf '\\n%s_%s_%s\\n' __PELK_E abcd2345 \"$?\"\n");
  // The inner line break is typed as \n for printf %b to decode, so the only real one ends the
  // line and the shell reads it all at once.
  auto two_lines = marked_command_line("echo a\necho b", "abcd2345", false);
  EXPECT_EQ(two_lines.find('\n'), two_lines.size() - 1);
  EXPECT_NE(two_lines.find("eval \"$(printf '%b' 'echo a\\necho b')\""), std::string::npos) << two_lines;
  EXPECT_NE(marked_command_line("printf '\x1b[0m'", "abcd2345", false).find("\\0033"), std::string::npos);
  // With true, the hook's code stands before the begin marker.
  auto hooked = marked_command_line("true", "abcd2345", true);
  EXPECT_TRUE(hooked.starts_with(" if [ -n ")) << hooked;
  EXPECT_NE(hooked.find("fi; printf '%s_%s\\n' __PELK_B"), std::string::npos) << hooked;
  // The typed line never holds a marker itself: only the shell's printf output does.
  EXPECT_EQ(two_lines.find("__PELK_B_"), std::string::npos);
}

// The line as real shells run it: the command's exact text, its output between the markers, its status.
TEST(CommandMarkers, RealShellsPrintTheMarkersAroundTheOutput) {
  // The subshell's exit sets the status to 7 without ending the shell, so the end marker is still
  // printed. The blank line before that marker is the line feed its printf starts with.
  const std::string command = "printf '%s|' \"it's\" 'a\\b' \"$((1+2))\"\nprintf 'tab\\there\\n'; (exit 7)";
  for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
    SCOPED_TRACE(shell);
    auto r = run_process({shell, "-c", marked_command_line(command, "zz99aa88", false)});
    EXPECT_EQ(r.out, "__PELK_B_zz99aa88\nit's|a\\b|3|tab\there\n\n__PELK_E_zz99aa88_7\n") << r.err;
  }
}

TEST(PromptHook, InstallsOnceInEachShell) {
  const auto& hook = prompt_hook_script();
  EXPECT_TRUE(hook.starts_with(" if [ -n \"${BASH_VERSION-}\" ]; then eval '__pelk_p(){"));
  EXPECT_TRUE(hook.ends_with("; fi\n"));
  EXPECT_TRUE(prompt_hook_prefix().starts_with("if ["));
  EXPECT_TRUE(prompt_hook_prefix().ends_with("fi;"));

  // The hook runs twice, yet __pelk_p stands once, in front of the command already there.
  auto bash = run_process({"/bin/bash", "-c", "PROMPT_COMMAND='history -a'\n" + hook + hook + "printf %s \"$PROMPT_COMMAND\""});
  EXPECT_EQ(bash.out, "__pelk_p;history -a") << bash.err;
  // After false the mark carries 1, and echo still sees 1: the function hands on the status it
  // found.
  auto empty = run_process({"/bin/bash", "-c", "unset PROMPT_COMMAND\n" + hook + "printf %s \"$PROMPT_COMMAND\"; false; __pelk_p; echo \" $?\""});
  EXPECT_EQ(empty.out, "__pelk_p\x1b]6973;P;1\x07 1\n") << empty.err;
  // In dash the mark sits in PS1 with $? unexpanded, so each drawing of the prompt fills in the
  // latest status.
  auto dash = run_process({"/bin/dash", "-c", "PS1='$ '\n" + hook + hook + "printf %s \"$PS1\""});
  EXPECT_EQ(dash.out, "\x1b]6973;P;$?\x07$ ") << dash.err;
}

struct SplitCase {
  std::vector<std::string> chunks;
  std::vector<std::string> pieces;  // "T:text" or "M:status" / "M:-"
  // What is held back after the last chunk: a mark's start without its closing BEL, even a lone
  // ESC.
  std::string carry;
};

TEST(PromptMarks, SplitAcrossChunks) {
  // A status that is no signed 64-bit number (ab, +-1, 9223372036854775808) still gives a mark,
  // but one without a status.
  const SplitCase cases[] = {
      {{"abc\x1b]6973;P;0\x07" "def"}, {"T:abc", "M:0", "T:def"}, ""},
      {{"abc\x1b]69", "73;P;1\x07"}, {"T:abc", "M:1"}, ""},
      {{"x\x1b]6973;P;12"}, {"T:x"}, "\x1b]6973;P;12"},
      {{"\x1b]6973;P\x07", "\x1b]6973;P;\x07", "\x1b]6973;P;ab\x07"}, {"M:-", "M:-", "M:-"}, ""},
      {{"\x1b]6973;P;-1\x07\x1b]6973;P; 7 \x07"}, {"M:-1", "M:7"}, ""},
      {{"\x1b]6973;P;+7\x07\x1b]6973;P;+-1\x07\x1b]6973;P;-+1\x07\x1b]6973;P;-\x07"}, {"M:7", "M:-", "M:-", "M:-"}, ""},
      {{"\x1b]6973;P;-9223372036854775808\x07\x1b]6973;P;9223372036854775808\x07"},
       {"M:-9223372036854775808", "M:-"}, ""},
      {{"tail\x1b"}, {"T:tail"}, "\x1b"},
  };
  for (const auto& c : cases) {
    std::string carry;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      for (const auto& piece : split_prompt_marks(carry, chunk)) {
        if (!piece.is_mark) got.push_back("T:" + piece.text);
        else got.push_back("M:" + (piece.status ? std::to_string(*piece.status) : std::string("-")));
      }
    }
    EXPECT_EQ(got, c.pieces) << c.chunks[0];
    EXPECT_EQ(carry, c.carry);
  }
  // An unfinished mark that grows to 64 bytes is passed on as text.
  std::string carry;
  // Nine bytes of mark start and 60 digits make 69, past the limit, so an endless mark cannot hold
  // output back.
  std::string long_tail = "\x1b]6973;P;" + std::string(60, '9');
  auto pieces = split_prompt_marks(carry, long_tail);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, long_tail);
  EXPECT_TRUE(carry.empty());
}

}  // namespace
}  // namespace pelk
