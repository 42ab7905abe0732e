/*
 * Checks the decisions behind console setup, hidden typing and desktop dialogs by passing literal
 * states, keys and result codes and comparing the answers, so no real console or dialog has to be
 * set up.
 */
#include <gtest/gtest.h>

#include "platform/console_output.h"
#include "platform/desktop_dialogs.h"
#include "platform/hidden_console.h"

namespace pelk {
namespace {

TEST(ConsoleOutputPlan, OnlyAConsoleIsSwitchedToUtf8AndEscapeSequences) {
  struct Case {
    ConsoleOutputState state;
    // In both expectations nullopt means the setting is left alone, either because the output is
    // no console or because it is already right.
    std::optional<unsigned> code_page;
    // The new mode keeps the bits already set and adds 0x4, which turns on escape sequences: 0x3
    // becomes 0x7, while 0x17 already holds the bit and needs no change.
    std::optional<unsigned long> mode;
  };
  const Case cases[] = {
      {{.is_console = false, .code_page = 936, .mode = 0}, std::nullopt, std::nullopt},  // a pipe or a file
      {{.is_console = true, .code_page = 936, .mode = 0x3}, 65001u, 0x7ul},
      {{.is_console = true, .code_page = 65001, .mode = 0x3}, std::nullopt, 0x7ul},
      {{.is_console = true, .code_page = 437, .mode = 0x7}, 65001u, std::nullopt},
      {{.is_console = true, .code_page = 65001, .mode = 0x17}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = console_output_plan(c.state);
    EXPECT_EQ(plan.code_page, c.code_page) << c.state.code_page;
    EXPECT_EQ(plan.mode, c.mode) << c.state.mode;
  }
}

TEST(HiddenKeys, EnterEndsBackspaceErasesCtrlDEndsOnlyAnEmptyLine) {
  struct Case {
    char32_t key;
    // Whether nothing has been typed yet. It decides only Ctrl-D (0x04), which ends input on an
    // empty line and is ignored after that; backspace is Erase either way.
    bool empty;
    HiddenKey what;
  };
  const Case cases[] = {
      {U'a', true, HiddenKey::Add},        {U' ', false, HiddenKey::Add},       {U'\u00e9', false, HiddenKey::Add},
      {U'\r', false, HiddenKey::Enter},    {U'\n', true, HiddenKey::Enter},     {0x08, false, HiddenKey::Erase},
      {0x7F, true, HiddenKey::Erase},      {0x04, true, HiddenKey::EndOfInput}, {0x04, false, HiddenKey::Ignore},
      {0x1B, false, HiddenKey::Ignore},    {0x09, false, HiddenKey::Ignore},
  };
  // The cast prints the key as a number, since C++20 streams refuse a char32_t.
  for (const auto& c : cases) EXPECT_EQ(classify_hidden_key(c.key, c.empty), c.what) << static_cast<unsigned>(c.key);
}

TEST(DesktopDialogs, ResultCodesGiveTheThreeOutcomes) {
  EXPECT_EQ(password_dialog_outcome(0, false), DialogOutcome::Ok);
  EXPECT_EQ(password_dialog_outcome(0, true), DialogOutcome::Cancelled);  // OK with nothing typed
  EXPECT_EQ(password_dialog_outcome(1223, false), DialogOutcome::Cancelled);
  EXPECT_EQ(password_dialog_outcome(1312, false), DialogOutcome::Unavailable);  // no logon session to show it in
  // A failure code outweighs the nothing-typed flag: this is Unavailable, not Cancelled.
  EXPECT_EQ(password_dialog_outcome(87, true), DialogOutcome::Unavailable);
  EXPECT_EQ(yes_no_outcome(6), YesNoAnswer::Yes);
  EXPECT_EQ(yes_no_outcome(7), YesNoAnswer::No);
  // Closing or cancelling the box (2) counts as No; only 0, a box that could not be shown, is
  // Unavailable.
  EXPECT_EQ(yes_no_outcome(2), YesNoAnswer::No);
  EXPECT_EQ(yes_no_outcome(0), YesNoAnswer::Unavailable);
}

}  // namespace
}  // namespace pelk
