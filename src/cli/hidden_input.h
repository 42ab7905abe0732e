// How a command gets a secret value that must never appear on its command line or on the
// screen: piped on standard input when the command was told so, else typed at the terminal with
// echo off, else (no terminal: an agent runs the command) in the desktop's password dialog.
// Without any of the three the caller's usage error and hint name the other ways.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/desktop_dialogs.h"
#include "platform/secret_text.h"

namespace pelk::cli {

// Where the value can come from; tests put their own in place of the process's.
struct HiddenInputSources {
  std::function<Result<SecretText>()> read_stdin;
  std::function<bool()> stdin_is_terminal;
  std::function<Result<SecretText>(std::string_view)> read_terminal;
  std::function<PasswordDialogAnswer(std::string_view)> ask_dialog;
};

// Standard input, the terminal and the desktop dialog of this process.
HiddenInputSources process_hidden_input_sources();

// `prompt` is the whole console prompt, ending in ": ". The value is never empty. `stdin_option` is
// the command's own option for a piped value, which the error names when there is no way to ask.
Result<SecretText> read_hidden_input(std::string_view prompt, bool from_stdin,
                                     std::string_view stdin_option = "--stdin");
Result<SecretText> read_hidden_input_from(std::string_view prompt, bool from_stdin, const HiddenInputSources& sources,
                                          std::string_view stdin_option = "--stdin");

// USAGE "no terminal and no desktop dialog for a hidden prompt", its hint naming `stdin_option`.
Error no_hidden_prompt_error(std::string_view stdin_option);

// The dialog's message: the prompt without its trailing ':' and ' ' characters.
std::string dialog_message_for_prompt(std::string_view prompt);

// All of this process's standard input, up to its end; IO with the system's text on a failed read.
Result<SecretText> read_standard_input();

// The rules for a piped value: every line end at its end removed (nothing else trimmed); USAGE
// "empty secret on stdin" when nothing is left, "secret values must be a single line" when a line
// end remains inside. IO "stream did not contain valid UTF-8" first for bytes that are not UTF-8.
Result<void> settle_piped_secret(SecretText& text);

}  // namespace pelk::cli
