// The daemon log: `daemon.log` in the run folder, one line "{time} [{pid}] {message}" per entry,
// one older generation `daemon.log.1`; every entry is also a `daemon` event. Writing never fails
// towards the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/data_dir.h"

namespace pelk {

inline constexpr std::uint64_t kDaemonLogRotateAbove = 5'242'880;

void append_daemon_log(const DataDir& dir, std::string_view message);

}  // namespace pelk
