/*
 * Opens the descriptor first and then wraps it in a stdio stream, which lets it refuse a symbolic
 * link as the last path component and create the file with mode 0600.
 */
#include "platform/append_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace pelk {

Result<std::FILE*> open_append_stream(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorCode::Io, system_error_text(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int err = errno;
    ::close(fd);
    return fail(ErrorCode::Io, system_error_text(err));
  }
  return f;
}

}  // namespace pelk
