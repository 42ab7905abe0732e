// Moving a file over another and deleting one while other processes may hold them open for a
// moment (a reader, a virus scanner, an indexer): each attempt is one system call, and the
// failures such a short hold gives are tried again after a pause; any other failure at once ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.h"

namespace pelk {

// Told the number of each attempt that failed with a short hold, before the pause: what a test
// waits on before it lets the hold go.
using RetryWatch = std::function<void(std::uint32_t failed_attempt)>;

// Moves `from` over `to` in one step (rename here; MoveFileExW replacing and written through on
// Windows), at most `attempts` times (at least once), `pause` apart while the failure is a short
// hold. IO with the system's text of the last attempt.
Result<void> move_replacing_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                                     std::uint32_t attempts, std::chrono::milliseconds pause,
                                     const RetryWatch& watch = {});

// Deletes the file `path`, tried like the move. True when the name is gone afterwards: deleted, or
// never there.
bool delete_file_retrying(const std::filesystem::path& path, std::uint32_t attempts, std::chrono::milliseconds pause,
                          const RetryWatch& watch = {});

}  // namespace pelk
