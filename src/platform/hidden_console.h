// The hidden line reader of the terminal: what a prompt for a password or a secret value uses
// when a person sits at the console. Reads the controlling terminal, never standard input.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/secret_text.h"

namespace pelk {

// True when standard input is a terminal (on Windows: a console, or the pipe of a Cygwin or MSYS
// terminal; the NUL device and a missing handle are none).
bool stdin_is_terminal();
// True when standard output is a terminal.
bool stdout_is_terminal();
// True when standard error is a terminal (a question there reaches a person).
bool stderr_is_terminal();

// Writes the prompt to the controlling terminal and reads one line there with echo off; the
// line's end is not part of the value. Ctrl+C keeps its effect: the terminal's settings are put
// back before the signal ends the process. Ctrl+D on an empty line fails with "unexpected end of
// file"; on a line that holds characters it is ignored. Other failures are IO with the system's
// text.
Result<SecretText> read_hidden_terminal_line(std::string_view prompt);

// What one key typed into a hidden line does, where the reader edits the line itself (the
// Windows console with line input off).
enum class HiddenKey {
  Add,         // part of the value
  Erase,       // Backspace or Delete: the last character goes
  Enter,       // carriage return or line feed: the line ends
  EndOfInput,  // Ctrl+D on an empty line: the read fails with "unexpected end of file"
  Ignore,      // Ctrl+D on a line that holds characters, and every other control character
};
HiddenKey classify_hidden_key(char32_t key, bool line_empty);

}  // namespace pelk
