#include "platform/executable_path.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"

namespace pelk {

Result<std::filesystem::path> locate_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return fail(ErrorCode::Io, fmt::format("cannot locate the pelk executable: {}", system_error_text(errno)));
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A program file replaced on disk (by an update) still runs, and the kernel then marks the
  // link; the place it ran from is still the name without the mark.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  if (buf.ends_with(kDeleted) && ::lstat(buf.c_str(), &st) != 0) buf.resize(buf.size() - kDeleted.size());
  return settle_program_path(std::filesystem::path(buf));
}

}  // namespace pelk
