// Opening a file that must be a regular one, without ever waiting: shared by the whole-file calls
// of fs.h and by FileHandle.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelk {

// What an open of a regular file found: its descriptor (blocking again), or -1 for the system's
// null device when the caller takes it as an empty file.
struct RegularFd {
  int fd = -1;
};

// Opens `path` with `flags` (O_CLOEXEC, O_NONBLOCK and O_NOCTTY are added) so that a named pipe with
// nobody at its other end, or a terminal, never holds the caller (a daemon thread) for good. What
// was opened is judged by the descriptor itself, so a name swapped between a look and the open
// cannot slip through. Fails with the reason's text: the system's (a folder keeps its EISDIR
// text), or "{kind}, not a regular file". The null device is taken only with `null_device_ok`.
std::expected<RegularFd, std::string> open_regular_fd(const std::filesystem::path& path, int flags, int mode,
                                                      bool null_device_ok);

}  // namespace pelk
