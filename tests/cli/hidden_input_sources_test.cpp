// The choice of source for a hidden value, driven through stand-in sources: piped input, the
// terminal, or the desktop's password dialog, and each one's failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/hidden_input.h"

namespace pelk::cli {
namespace {

// Checks which source supplies a hidden value by handing the reader lambdas in place of standard
// input, the terminal and the password dialog. A test makes a Calls record, passes it to sources()
// and lets read_hidden_input_from choose. The terminal and dialog lambdas note their use in that
// record, so the test can tell afterwards which was asked. They hold the record by reference, so
// it must outlive the sources built from it.
struct Calls {
  int terminal = 0;
  std::vector<std::string> dialog_messages;
};

// piped and dialog are copied into the lambdas, so temporaries may be passed. Reading standard
// input leaves no trace in calls; a test knows it by the piped text coming back.
HiddenInputSources sources(Calls& calls, bool terminal, std::function<PasswordDialogAnswer()> dialog,
                           std::string piped = "") {
  return HiddenInputSources{
      .read_stdin = [piped]() -> Result<SecretText> { return SecretText(piped); },
      .stdin_is_terminal = [terminal] { return terminal; },
      .read_terminal = [&calls](std::string_view) -> Result<SecretText> {
        ++calls.terminal;
        return SecretText("typed");
      },
      .ask_dialog = [&calls, dialog](std::string_view message) {
        calls.dialog_messages.emplace_back(message);
        return dialog();
      },
  };
}

PasswordDialogAnswer answered(DialogOutcome outcome, std::string_view value = "") {
  PasswordDialogAnswer a;
  a.outcome = outcome;
  a.value.append(value);
  return a;
}

TEST(HiddenInputSources, WithoutATerminalTheDialogAsksWithThePromptLessItsColon) {
  Calls calls;
  auto value = read_hidden_input_from("Value for secret db: ", false,
                                 sources(calls, false, [] { return answered(DialogOutcome::Ok, "s3cret"); }));
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->view(), "s3cret");
  EXPECT_EQ(calls.terminal, 0);
  // Comparing the whole vector also proves that the dialog was asked exactly once.
  EXPECT_EQ(calls.dialog_messages, std::vector<std::string>{"Value for secret db"});
}

TEST(HiddenInputSources, DialogOutcomesBecomeUsageErrors) {
  struct Case {
    DialogOutcome outcome;
    std::string message;
    // nullopt demands an error with no hint at all, as after a cancelled dialog.
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {DialogOutcome::Cancelled, "cancelled in the password dialog", std::nullopt},
      {DialogOutcome::Unavailable, "no terminal and no desktop dialog for a hidden prompt",
       "the user runs this command in their own terminal window, or pipes the value with --stdin"},
  };
  for (const auto& c : cases) {
    Calls calls;
    // No option name is passed here, so the --stdin in the expected hint comes from the default.
    auto value = read_hidden_input_from("Password for me@web1: ", false,
                                   sources(calls, false, [&] { return answered(c.outcome); }));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code, ErrorCode::Usage);
    EXPECT_EQ(value.error().message, c.message);
    EXPECT_EQ(value.error().hint, c.hint);
  }
}

// Each command's own option for a piped value: `host add` takes --password-stdin, not --stdin.
TEST(HiddenInputSources, TheNoPromptHintNamesTheCommandsOwnOption) {
  for (std::string_view option : {"--stdin", "--password-stdin"}) {
    Calls calls;
    auto value = read_hidden_input_from("Password for me@web1: ", false,
                                        sources(calls, false, [] { return answered(DialogOutcome::Unavailable); }),
                                        option);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().hint, fmt::format("the user runs this command in their own terminal window, or pipes "
                                              "the value with {}",
                                              option));
  }
}

TEST(HiddenInputSources, ATerminalOrPipedInputNeverShowsTheDialog) {
  Calls calls;
  auto dialog = [] { return answered(DialogOutcome::Ok, "x"); };
  auto typed = read_hidden_input_from("Password for me@web1: ", false, sources(calls, true, dialog));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->view(), "typed");
  // Only the line ending is cut: " v\t\r\n" gives " v\t", since a leading space or trailing tab
  // may belong to the password.
  auto piped = read_hidden_input_from("Password for me@web1: ", true, sources(calls, false, dialog, " v\t\r\n"));
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->view(), " v\t");
  // The one call is from the first read; the piped read added none.
  EXPECT_EQ(calls.terminal, 1);
  EXPECT_TRUE(calls.dialog_messages.empty());
}

TEST(HiddenInputSources, DialogMessageDropsEveryTrailingColonAndSpace) {
  EXPECT_EQ(dialog_message_for_prompt("Value for secret a: "), "Value for secret a");
  EXPECT_EQ(dialog_message_for_prompt("x :: : "), "x");
  // A prompt made only of colons and spaces is trimmed down to nothing.
  EXPECT_EQ(dialog_message_for_prompt(": :"), "");
  EXPECT_EQ(dialog_message_for_prompt("a:b"), "a:b");
}

}  // namespace
}  // namespace pelk::cli
