// Lock files that serialise read-modify-write of a shared file among all processes using a
// data folder. The lock is the existence of an empty file created exclusively; a lock whose
// file is older than the stale limit counts as abandoned and is taken over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace pelk {

struct FileLockTiming {
  std::chrono::milliseconds wait_limit{5000};    // give up with BUSY after more than this
  std::chrono::milliseconds stale_after{10000};  // a lock file older than this is abandoned
  std::chrono::milliseconds poll{20};
};

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return !path_.empty(); }

  // Marks the lock as alive again; long holders call this so that others never take it for
  // abandoned while work is still under way.
  void refresh() const;
  // Deletes the lock file, but only while it is still the one this holder created.
  void release();

 private:
  friend Result<FileLock> acquire_file_lock(const std::filesystem::path&, const FileLockTiming&);
  FileLock(std::filesystem::path path, int fd, std::uint64_t dev, std::uint64_t ino)
      : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

  std::filesystem::path path_;
  // Kept open only so the inode number cannot be reused while we hold the lock: that number is
  // how release tells our file from one another acquirer created after taking ours over.
  int fd_ = -1;
  // The lock file's identity (device, inode), so release never removes a successor's file.
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// Takes the lock named by `path`, waiting while another holder has it. Fails with
// BUSY "lock busy: {}" after the wait limit, or IO "lock {}: {}" when the file cannot be
// created for any reason other than its existence.
Result<FileLock> acquire_file_lock(const std::filesystem::path& path, const FileLockTiming& timing = {});

}  // namespace pelk
