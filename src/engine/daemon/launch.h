// Bringing a daemon to life: a copy of the program staged for its build, started as a detached `daemon run`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "engine/daemon/staged_program.h"
#include "store/data_dir.h"

namespace pelk {

// Starts `--home {dir} daemon run` detached from this build's copy of `program` in the run folder
// (staged_program.h: made once per build, checked to be the program before each start, made anew
// when not, or with `stage_again`; copies of other builds are deleted), with PELK_INSTALL_DIR
// naming the folder `program` lives in, in the data folder. A copy that cannot be started is made
// anew once. Gives the daemon's process id. Fails with ready_staged_program's IO error ("copy daemon
// executable: ...") or DAEMON "cannot start daemon: {}". `stage_lock_wait`: how long it waits for
// another launch in the data folder that is making the copy.
Result<std::uint64_t> launch_daemon(const DataDir& dir, const std::filesystem::path& program,
                                    bool stage_again = false,
                                    std::chrono::milliseconds stage_lock_wait = kStagedProgramLockWait);

// A daemon whose start fails leaves the reason for the client that launched it, in the run folder
// under its own process id ("daemon-start-{pid}.json", the error as JSON), beside its daemon.log line.
// When the run folder cannot take it (a full disk), it goes to the user's socket folder as
// "{user_scoped_name}.daemon-start-{pid}.json"; the client looks in both places.
std::filesystem::path daemon_start_report_path(const DataDir& dir, std::uint64_t pid);
void write_daemon_start_report(const DataDir& dir, std::uint64_t pid, const Error& error);
// The report of the daemon `pid`, removed once read; none while there is none (yet).
std::optional<Error> take_daemon_start_report(const DataDir& dir, std::uint64_t pid);

// DAEMON "a daemon is already running for this home": how a daemon that found another serving its
// data folder ends, and what it reports, so that its client asks that one instead of taking the
// launch for one that never ran (and staging the program again).
Error already_running_error();
bool is_already_running(const Error& report);

}  // namespace pelk
