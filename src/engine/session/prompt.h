// Prompt recognition: what kind of prompt, if any, a line of terminal text shows, and the narrower
// test for the password prompt of sudo and doas that the automatic fill answers.
#pragma once

#include <optional>
#include <string_view>

#include "core/protocol/enums.h"

namespace pelk {

// Password, confirm, pager, REPL, shell prompt in that order; else `input` for a line ending in a
// colon or question mark (ASCII or full-width); else none.
std::optional<PromptKind> classify_prompt_line(std::string_view line);

// sudo's and doas's own prompts; with `plain_allowed` also a bare "Password:".
bool is_sudo_password_prompt(std::string_view line, bool plain_allowed);

}  // namespace pelk
