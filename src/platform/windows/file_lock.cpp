#include "platform/file_lock.h"

#include <utility>

#include "platform/not_yet.h"

namespace pelk {

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::refresh() const {}

void FileLock::release() { path_.clear(); }

Result<FileLock> acquire_file_lock(const std::filesystem::path&, const FileLockTiming&) {
  return fail(not_available_yet("file locking"));
}

}  // namespace pelk
