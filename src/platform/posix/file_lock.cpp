/*
 * Uses the exclusive creation of a file as a lock: whoever creates it holds it, and others poll
 * until it is gone, its modification time is older than stale_after, or wait_limit has passed. The
 * holder remembers the file's device and inode, so release() can tell its own file from a
 * successor's under the same name. refresh() renews the time that waiters judge by, so a long
 * holder has to call it more often than stale_after.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"

namespace pelk {

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), dev_(other.dev_), ino_(other.ino_) {
  other.path_.clear();
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first; once the fields are overwritten, nothing could remove its
    // file or close its descriptor.
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::refresh() const {
  if (!held()) return;
  ::utimensat(AT_FDCWD, path_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

void FileLock::release() {
  if (!held()) return;
  struct stat st{};
  // If someone took the lock over as abandoned, the file is theirs now: leave it.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Result<FileLock> acquire_file_lock(const std::filesystem::path& path, const FileLockTiming& timing) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st{};
      ::fstat(fd, &st);
      return FileLock(path, fd, st.st_dev, st.st_ino);
    }
    // Only EEXIST means that someone holds the lock; waiting would not cure other errors, such as
    // a missing folder.
    if (errno != EEXIST) {
      return fail(ErrorCode::Io, fmt::format("lock {}: {}", path.string(), system_error_text(errno)));
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
      auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (std::chrono::system_clock::now() - written > timing.stale_after) {
        // Look once more right before deleting, so a lock another acquirer has just taken
        // over (a new file) is not deleted in its place.
        struct stat again{};
        if (::lstat(path.c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev) {
          ::unlink(path.c_str());
        }
        // Tries again without a pause; O_EXCL lets just one of the competing waiters create the
        // file.
        continue;
      }
    }
    // Checked only after a failed attempt, so even a zero wait_limit gets one try.
    if (std::chrono::steady_clock::now() - start > timing.wait_limit) {
      return fail(ErrorCode::Busy, fmt::format("lock busy: {}", path.string()));
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace pelk
