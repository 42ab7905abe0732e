// What the daemon says about an argument spells it as the command line does (`--expect-sha256`);
// a tool's caller passed it under the tool's own name (`expect_sha256`), so a tool's error and
// hint name it that way. Commands quoted in backticks stay as the command line spells them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk::mcp {

// `text` with every `--flag` outside backticks whose name, `-` read as `_`, is an argument of
// `tool` written as that argument.
std::string with_tool_argument_names(std::string_view text, std::string_view tool);

// The error's message and hint, or the `hint` member of an answer object, so written.
void name_tool_arguments(Error& error, std::string_view tool);
void name_tool_arguments(JsonValue& answer, std::string_view tool);

}  // namespace pelk::mcp
