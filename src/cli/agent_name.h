// The agent name a `session` command carries: the one given with --agent/--as (or PELK_AGENT),
// else one derived from the Claude Code session the call runs in, else none (the daemon then
// counts the caller as "default").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/args/command_view.h"

namespace pelk::cli {

// A given name that is not blank is kept unchanged; else "claude-" and the first 8 characters of
// CLAUDE_CODE_SESSION_ID when that is set, valid UTF-8 and not empty.
std::optional<std::string> default_agent_name(const std::optional<std::string>& given, const EnvLookup& env);

}  // namespace pelk::cli
