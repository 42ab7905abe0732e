// Bringing a daemon to life: a private copy of the program staged in the run folder (so the
// installed file can be replaced while a daemon runs) started as a detached `daemon run`.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "store/data_dir.h"

namespace pelk {

// run/pelk-daemon-{stamp}: reused only when it is a regular file of this user, writable by nobody
// else, with the same size and SHA-256 as `program`; anything else there is replaced. Other
// "pelk-daemon-*" entries (earlier builds, interrupted copies) are removed when not in use.
Result<std::filesystem::path> stage_daemon_executable(const DataDir& dir, const std::filesystem::path& program);

// Stages `program` and starts `{staged} --home {dir} daemon run` detached, with PELK_INSTALL_DIR
// naming the folder `program` lives in. Fails with IO "copy daemon executable: {}" or DAEMON
// "cannot start daemon: {}".
Result<void> launch_daemon(const DataDir& dir, const std::filesystem::path& program);

}  // namespace pelk
