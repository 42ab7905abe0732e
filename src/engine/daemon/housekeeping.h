// The daemon's housekeeping: every period, starting at once, it stops a daemon whose data folder
// was removed or replaced, sweeps what grows without bound (idle pooled connections, ended and
// idle sessions, old saved output) and stops a daemon that nobody has needed for the idle-exit time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/time.h"
#include "engine/daemon/daemon_state.h"

namespace pelk {

struct OutputsSwept {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Deletes the files directly in `outputs` older than the retention (a file dated after `now` stays;
// folders, unreadable entries and failed deletes are skipped and not counted).
OutputsSwept sweep_outputs(const std::filesystem::path& outputs, std::uint64_t retention_secs, SystemTime now);

// One pass; true when it stopped the daemon (its folder was removed or replaced, or the idle exit
// succeeded).
asio::awaitable<bool> housekeeping_pass(std::shared_ptr<DaemonShared> daemon);

// The time between two passes: the configured period, shorter when connections may idle for less
// (never under a second), so an idle connection goes soon after its limit.
std::chrono::milliseconds housekeeping_period(const DaemonTiming& timing, const HousekeepingLimits& limits);

// Runs passes until one stops the daemon.
asio::awaitable<void> daemon_housekeeping(std::shared_ptr<DaemonShared> daemon);

}  // namespace pelk
