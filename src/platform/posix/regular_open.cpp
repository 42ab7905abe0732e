/*
 * Opens a path without waiting and hands out the descriptor only for a regular file. The open is
 * nonblocking, fstat judges what was opened, and the flag is cleared again before the caller gets
 * the descriptor to keep. Anything else is closed here and becomes an error text, or -1 for an
 * accepted null device.
 */
#include "platform/posix/regular_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "platform/fs.h"

namespace pelk {
namespace {

std::string not_regular_text(mode_t mode) {
  std::string_view kind = S_ISFIFO(mode)  ? "a named pipe"
                          : S_ISSOCK(mode) ? "a socket"
                          : S_ISCHR(mode)  ? "a character device"
                          : S_ISBLK(mode)  ? "a block device"
                                           : "a special file";
  return fmt::format("{}, not a regular file", kind);
}

bool is_null_device(const struct stat& st) {
  struct stat null_device {};
  // The device number decides, whatever path led to the device.
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
         null_device.st_rdev == st.st_rdev;
}

}  // namespace

std::expected<RegularFd, std::string> open_regular_fd(const std::filesystem::path& path, int flags, int mode,
                                                      bool null_device_ok) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // A pipe opened for writing with no reader says ENXIO instead of waiting.
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0) return std::unexpected(not_regular_text(st.st_mode));
    return std::unexpected(system_error_text(err));
  }
  struct stat st {};
  // From here on a nonzero `err` means a system call failed, and zero that the file is of the
  // wrong kind.
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (!err && S_ISREG(st.st_mode)) {
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return RegularFd{fd};
    err = errno;
  }
  ::close(fd);
  if (err) return std::unexpected(system_error_text(err));
  if (null_device_ok && is_null_device(st)) return RegularFd{-1};
  // A folder opens without error for reading only, so the text that opening it for writing would
  // give is supplied here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(EISDIR));
  return std::unexpected(not_regular_text(st.st_mode));
}

}  // namespace pelk
