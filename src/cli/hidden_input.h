// How a command gets a secret value that must never appear on its command line or on the
// screen: piped on standard input when the command was told so, else typed at the terminal with
// echo off. This build has no desktop dialog, so without either the caller's usage error and
// hint name the other two ways.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/secret_text.h"

namespace pelk::cli {

// `prompt` is the whole console prompt, ending in ": ". The value is never empty.
Result<SecretText> read_hidden_input(std::string_view prompt, bool from_stdin);

// All of this process's standard input, up to its end; IO with the system's text on a failed read.
Result<SecretText> read_standard_input();

// The rules for a piped value: every line end at its end removed (nothing else trimmed); USAGE
// "empty secret on stdin" when nothing is left, "secret values must be a single line" when a line
// end remains inside. IO "stream did not contain valid UTF-8" first for bytes that are not UTF-8.
Result<void> settle_piped_secret(SecretText& text);

}  // namespace pelk::cli
