// What the runner hands every command arm: the data folder it prepared, the global flags and
// its one reading of config.toml. Built once per command, before the arm runs.
#pragma once

#include "core/error.h"
#include "store/config.h"
#include "store/data_dir.h"

namespace pelk::cli {

struct CommandContext {
  DataDir dir;
  bool json = false;       // --json / PELK_JSON: every printer of the command reads it here
  bool no_daemon = false;  // --no-daemon / PELK_NO_DAEMON
  // config.toml as the runner read it at the start; its failure is kept for the commands that
  // report it (the runner itself goes on without a configuration).
  Result<Config> config;
};

}  // namespace pelk::cli
