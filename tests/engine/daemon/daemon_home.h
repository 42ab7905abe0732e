// A data folder with its own socket folder for tests that run real daemon processes; whatever
// daemon it started is stopped (or, failing that, killed by its pid) when the test ends.
#pragma once

#include <signal.h>
#include "build_paths.h"

#include <memory>
#include <string>
#include <vector>

#include "core/channel/build_version.h"
#include "core/build_info.h"
#include "core/log/event_log.h"
#include "engine/daemon/client.h"
#include "store/data_dir.h"
#include "support/process.h"
#include "support/program_end_guard.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::test {

inline std::string other_build_binary() { return PELK_OTHER_BUILD_BINARY; }
inline std::string other_build_version() { return std::string("0.4.6+") + PELK_OTHER_BUILD_STAMP + "/2"; }

struct DaemonHome {
  TempDir home{"pelk-dhome"};
  // Its daemons name the folder as an argument (`--home DIR`).
  ProgramEndGuard end_guard{ProgramEndGuard::Mark::Argument, home.path().string()};
  TempDir runtime{"pelk-drt"};
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  DataDir dir;

  DaemonHome() {
    dir = *prepare_data_dir(home.path().string());
    // This test process speaks as the pelk binary built with it, and logs its client events here.
    set_build_stamp(build_stamp_seconds());
    init_event_log(dir.root, EventLogSettings{});
  }
  ~DaemonHome() {
    pelk({"daemon", "stop", "--force"});
    pelk({"daemon", "stop", "--force"}, other_build_binary());
    for (pid_t pid : started) {
      // Only a daemon of ours still running under that pid (never a process that reused it).
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("daemon\0run", 10)) !=
          std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  ProcessResult pelk(const std::vector<std::string>& args, const std::string& binary = pelk_binary()) {
    std::vector<std::string> argv{binary, "--home", home.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    remember_daemon();
    return r;
  }

  // Notes the running daemon's pid, so that the end of the test can make sure it is gone.
  void remember_daemon() {
    std::string pid = read_file(dir.daemon_pid_path());
    if (!pid.empty()) started.push_back(static_cast<pid_t>(std::stol(pid)));
  }

  std::unique_ptr<ClientContext> client(const std::string& program = pelk_binary()) {
    auto ctx = std::make_unique<ClientContext>();
    ctx->dir = dir;
    ctx->options.program = program;
    return ctx;
  }

  std::vector<pid_t> started;
};

}  // namespace pelk::test
