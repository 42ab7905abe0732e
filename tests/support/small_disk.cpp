#include "support/small_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

namespace pelk::test {

SmallDisk::SmallDisk(std::size_t bytes, const std::string& prefix) : dir_(prefix) {
  if (::geteuid() != 0) return;
  const std::string options = fmt::format("size={},mode=0755", bytes);
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // Lazily, so a process that still has a file open there (a daemon being stopped) cannot keep the
  // mount; TempDir then removes the empty folder.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
  std::ofstream out(dir_.path() / ".filler", std::ios::binary);
  const std::string block(64 << 10, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  // What a 64 KiB block no longer took still has room for small files: fill it byte by byte.
  out.clear();
  while (out.put('\0') && out.flush()) {
  }
}

}  // namespace pelk::test
