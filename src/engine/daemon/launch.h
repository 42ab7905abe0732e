// Bringing a daemon to life: the installed program started as a detached `daemon run`.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "store/data_dir.h"

namespace pelk {

// Removes the copies of the program that earlier builds staged in the run folder for their daemons
// ("pelk-daemon-*", one whole program each). A daemon still running from one keeps running: its
// file lives on until it exits.
void remove_staged_daemon_copies(const DataDir& dir);

// Starts `{program} --home {dir} daemon run` detached, with PELK_INSTALL_DIR naming the folder
// `program` lives in. The daemon runs the installed file itself: an update renames the new program
// into place, and a running daemon keeps the old file alive until it exits, so no private copy is
// needed. Fails with DAEMON "cannot start daemon: {}" (a missing program included).
Result<void> launch_daemon(const DataDir& dir, const std::filesystem::path& program);

}  // namespace pelk
