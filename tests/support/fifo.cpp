#include "support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/wait.h"

namespace pelk::test {

bool make_fifo(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

std::string read_fifo_line(const std::filesystem::path& path) {
  // Not blocking, so that a writer that never comes ends in the hang limit instead of a hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // The writer closed it before the line ended; without one a pipe keeps reporting its end.
      if (!got.empty()) break;
      pollfd idle{-1, 0, 0};
      (void)::poll(&idle, 0, 10);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace pelk::test
