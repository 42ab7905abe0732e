/*
 * Checks how a single line of terminal text is sorted into a kind of prompt, or into none, and
 * whether it asks for a sudo password. Both functions get only the text and, for sudo, a flag; no
 * session or screen is set up.
 */
#include "engine/session/prompt.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(PromptRecognition, KindsInTheirOrder) {
  // Some rows fix which kind wins where a line could fit two: "Use saved password [y/n]:" is
  // Password although it offers y/n, and "PS C:\Users\me> " is Shell while a bare "> " is Repl.
  // "Spinner pinned:" holds the letters of PIN inside longer words and must stay Input.
  const std::pair<const char*, std::optional<PromptKind>> cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"total 12", std::nullopt},
      {"Password:", PromptKind::Password},
      {"  Password:", PromptKind::Password},
      {"[sudo] password for bob:", PromptKind::Password},
      {"Enter PIN for token:", PromptKind::Password},
      {"密码：", PromptKind::Password},
      {"Spinner pinned:", PromptKind::Input},
      {"Use saved password [y/n]:", PromptKind::Password},
      {"Do you want to continue? [Y/n] ", PromptKind::Confirm},
      {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", PromptKind::Confirm},
      {"Continue?", PromptKind::Confirm},
      {":", PromptKind::Pager},
      {"(END)", PromptKind::Pager},
      {"--More--(42%)", PromptKind::Pager},
      {"lines 1-40/200 (END)", PromptKind::Pager},
      {">>> ", PromptKind::Repl},
      {"In [3]: ", PromptKind::Repl},
      {"mysql> ", PromptKind::Repl},
      {"postgres=# ", PromptKind::Repl},
      {"irb(main):001:0> ", PromptKind::Repl},
      {"> ", PromptKind::Repl},
      {"user@host:~/src$ ", PromptKind::Shell},
      {"[root@db1 ~]# ", PromptKind::Shell},
      {"(venv) user@host:~$ ", PromptKind::Shell},
      {"$ ", PromptKind::Shell},
      {"% ", PromptKind::Shell},
      {"PS C:\\Users\\me> ", PromptKind::Shell},
      {"❯ ", PromptKind::Shell},
      {"➜  proj git:(main) ✗ ", PromptKind::Shell},
      {"Name:", PromptKind::Input},
      {"What is your name?", PromptKind::Input},
      {"名字？", PromptKind::Input},
  };
  for (const auto& [line, kind] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(classify_prompt_line(line), kind);
  }
}

TEST(PromptRecognition, SudoPasswordPrompts) {
  EXPECT_TRUE(is_sudo_password_prompt("[sudo] password for alice:   ", false));
  EXPECT_TRUE(is_sudo_password_prompt("[sudo: authenticate] Password: ", false));
  EXPECT_TRUE(is_sudo_password_prompt("doas (alice@web) password:", false));
  // A bare "Password:" names no sudo or doas, so the flag alone decides it: false refuses, true
  // accepts.
  EXPECT_FALSE(is_sudo_password_prompt("Password:", false));
  EXPECT_TRUE(is_sudo_password_prompt("Password:", true));
  // The flag does not stretch to a prompt that names a user without the sudo tag.
  EXPECT_FALSE(is_sudo_password_prompt("Password for alice:", true));
  // Blanks after the colon are allowed, as with alice above, but other text there rules the line
  // out.
  EXPECT_FALSE(is_sudo_password_prompt("[sudo] password for alice: x", true));
}

}  // namespace
}  // namespace pelk
