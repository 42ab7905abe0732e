/*
 * Advances past what each write accepted until nothing is left; a failure may come after part of
 * the data was written.
 */
#include "core/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace pelk {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace pelk
