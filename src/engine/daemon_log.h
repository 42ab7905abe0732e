// The daemon log: `daemon.log` in the run folder, one line "{time} [{pid}] {message}" per entry,
// one older generation `daemon.log.1`; every entry is also a `daemon` event. Writing never fails
// towards the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

#include "store/data_dir.h"

namespace pelk {

inline constexpr std::uint64_t kDaemonLogRotateAbove = 5'242'880;

void append_daemon_log(const DataDir& dir, std::string_view message);

// The last `lines` lines of a file (a final line feed stays; invalid UTF-8 is replaced), read
// backwards in 64 KiB blocks. The empty text for 0 lines, without opening the file. Fails with IO
// and the system's text.
Result<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t lines);

}  // namespace pelk
