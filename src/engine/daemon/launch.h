// Bringing a daemon to life: a copy of the program staged for its build, started as a detached `daemon run`.
#pragma once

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
// anew once. Gives the daemon's process id. Fails with IO "copy daemon executable: {}" (the
// system's text) or DAEMON "cannot start daemon: {}".
Result<std::uint64_t> launch_daemon(const DataDir& dir, const std::filesystem::path& program,
                                    bool stage_again = false);

// A daemon whose start fails leaves the reason for the client that launched it, in the run folder
// under its own process id ("daemon-start-{pid}.json", the error as JSON), beside its daemon.log line.
// When the run folder cannot take it (a full disk), it goes to the user's socket folder as
// "{user_scoped_name}.daemon-start-{pid}.json"; the client looks in both places.
std::filesystem::path daemon_start_report_path(const DataDir& dir, std::uint64_t pid);
void write_daemon_start_report(const DataDir& dir, std::uint64_t pid, const Error& error);
// The report of the daemon `pid`, removed once read; none while there is none (yet).
std::optional<Error> take_daemon_start_report(const DataDir& dir, std::uint64_t pid);

}  // namespace pelk
