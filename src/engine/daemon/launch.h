// Bringing a daemon to life: the installed program started as a detached `daemon run`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "store/data_dir.h"

namespace pelk {

// Removes the copies of the program that earlier builds staged in the run folder for their daemons
// ("pelk-daemon-*", one whole program each). A daemon still running from one keeps running: its
// file lives on until it exits.
void remove_staged_daemon_copies(const DataDir& dir);

// Starts `{program} --home {dir} daemon run` detached, with PELK_INSTALL_DIR naming the folder
// `program` lives in, in the data folder (it never pins the starter's working folder). The daemon
// runs the installed file itself: an update renames the new program into place, and a running
// daemon keeps the old file alive until it exits, so no private copy is needed. Gives the daemon's
// process id. Fails with DAEMON "cannot start daemon: {}" (a missing program included).
Result<std::uint64_t> launch_daemon(const DataDir& dir, const std::filesystem::path& program);

// A daemon whose start fails leaves the reason for the client that launched it, in the run folder
// under its own process id ("daemon-start-{pid}.json", the error as JSON), beside its daemon.log line.
// When the run folder cannot take it (a full disk), it goes to the user's socket folder as
// "{user_scoped_name}.daemon-start-{pid}.json"; the client looks in both places.
std::filesystem::path daemon_start_report_path(const DataDir& dir, std::uint64_t pid);
void write_daemon_start_report(const DataDir& dir, std::uint64_t pid, const Error& error);
// The report of the daemon `pid`, removed once read; none while there is none (yet).
std::optional<Error> take_daemon_start_report(const DataDir& dir, std::uint64_t pid);

}  // namespace pelk
