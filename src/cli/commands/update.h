// `pelk update`: the status view, a check or an install on request, the automatic-update switch,
// and the hidden detached `background` run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_context.h"
#include "cli/commands/guide_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_update_command(Update& args, CommandContext& ctx);

// After an install: each agent's `pelk` skill that differs from the new text is rewritten, but only
// when it names this program (the same "Executable: `...`" line) or, like the new text, none.
// Returns the "{agent}:{skill}" entries rewritten.
std::vector<std::string> refresh_agent_skills_after_update(const std::filesystem::path& install_dir,
                                                           const std::filesystem::path& home);

}  // namespace pelk::cli
