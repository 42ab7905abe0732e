// A folder on a file system of its own of a few megabytes (a tmpfs), so a test can fill it as a full
// disk fills: writes fail with ENOSPC for every process, the daemon and a local sshd's children
// included. Mounting needs root (CI runs as root); where it cannot mount, `mounted()` is false and the
// test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace pelk::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes, const std::string& prefix = "pelk-small-disk");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Fills what is left with one file, so the next write of any size fails.
  void fill() const;

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Skips the test where no small disk can be mounted (not root, or no mount allowed here).
#define PELK_SKIP_UNLESS_MOUNTED(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)"

}  // namespace pelk::test
