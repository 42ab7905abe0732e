// The daemon's whole life, the body of `pelk daemon run`: refuse when a daemon already answers,
// claim the socket, publish the token and pid files, build the engine, start housekeeping, serve
// every connection in its own task until a shutdown succeeds, then clean up.
#pragma once

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/daemon/daemon_state.h"
#include "store/data_dir.h"

namespace pelk {

// Returns after an orderly stop, or the start-up failure (also written to the daemon log, so a
// client waiting for this daemon has a cause to point at).
asio::awaitable<Result<void>> daemon_serve(DataDir dir, DaemonTiming timing = {});

// The configured housekeeping thresholds with their floors (30 s, 60 s, 60 s).
HousekeepingLimits housekeeping_limits(const Config& config);

}  // namespace pelk
