// Git Bash (MSYS) turns every argument that looks like a POSIX path into a Windows path before
// the program starts. The remote side needs what the user typed, so the remote paths and remote
// command words of a command are turned back, and the user is told which values were restored.
// Local paths are never touched. Active only when MSYSTEM is set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/cli.h"

namespace pelk::cli {

// One way back: a Windows folder (with '/' separators, no trailing '/') and what it stands for.
struct RestoreRule {
  std::string prefix;
  std::string replacement;
  bool operator==(const RestoreRule&) const = default;
};

// What the repair reads of its surroundings; the process's own unless a test gives others.
struct GitBashSurroundings {
  // A variable's value when it is set (its bytes as they are).
  std::function<std::optional<std::string>(std::string_view)> env;
  // The standard output of `cygpath -m /`, or none when the program cannot be started.
  std::function<std::optional<std::string>()> run_cygpath;
  // Where the note on restored values goes.
  std::function<void(std::string_view)> notice;
};

GitBashSurroundings process_git_bash_surroundings();

// The Git installation folder: from EXEPATH (its bin or usr/bin folder or itself), else from
// cygpath; none when neither gives one.
std::optional<std::string> git_install_root(const GitBashSurroundings& s);

// The rules in the order they are tried: TEMP, TMP (to "/tmp"), the installation folder (to ""),
// USERPROFILE (to "~"); each only when its value gives a usable folder.
std::vector<RestoreRule> restore_rules(const GitBashSurroundings& s);

// The argument with the first rule that applies turned back, or none when no rule applies. A
// rule applies at the first place its prefix occurs (ignoring ASCII case), when that place starts
// the argument or follows a '=', and ends it or is followed by '/'.
std::optional<std::string> restore_argument(std::string_view arg, const std::vector<RestoreRule>& rules);

// Rewrites the remote-side arguments of the command (cli/commands/remote_arguments.h) in place and
// writes one note listing the restored values. Does nothing at all without MSYSTEM. Never fails.
void repair_git_bash_paths(CliCommand& command, const GitBashSurroundings& s);

}  // namespace pelk::cli
