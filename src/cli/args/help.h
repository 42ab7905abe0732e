// The generated help of one command: about, usage, subcommands, arguments, options, after-help.
#pragma once

#include <string>

#include "cli/args/command_view.h"

namespace pelk::cli {

// The whole help text, ending in one newline.
std::string render_help(const CommandView& view);

}  // namespace pelk::cli
