/*
 * Clears the path first, since mkfifo fails on a name that exists.
 */
#include "support/fifo.h"

#include <sys/stat.h>

namespace pelk::test {

bool make_fifo(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

}  // namespace pelk::test
