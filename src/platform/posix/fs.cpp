#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>

#include <fmt/format.h>

#include "platform/posix/regular_open.h"

namespace pelk {
namespace {

std::atomic<unsigned long> g_temp_counter{0};

// Writes everything, retrying short writes and EINTR. Returns 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Creates `path` exclusively with `mode` and writes the bytes; returns 0 or the errno.
// The file is removed again when anything after its creation fails.
int create_and_write(const std::filesystem::path& path, std::string_view bytes, int mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The umask may have narrowed the mode; it must never have widened it, but make sure.
  int err = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  if (!err) err = write_all(fd, bytes);
  if (!err && sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlink(path.c_str());
  return err;
}

// A regular file opened for reading or appending, its descriptor blocking again; none (-1) for
// the null device, which stands for an empty file.
std::expected<RegularFd, std::string> open_regular_file(const std::filesystem::path& path, int flags) {
  return open_regular_fd(path, flags, 0600, /*null_device_ok=*/true);
}

}  // namespace

std::string system_error_text(int err) { return std::strerror(err); }

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  auto n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  auto name = target.filename().string();
  return target.parent_path() / fmt::format("{}.tmp{}.{}", name, ::getpid(), n);
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   AtomicWriteOptions options) {
  auto temp = atomic_temp_path(target);
  int mode = 0600;
  if (options.keep_mode) {
    struct stat st{};
    mode = ::stat(target.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : 0644;
  }
  // The write names the file it wrote, the temporary one (which create_and_write has removed: its
  // name is this write's alone, so a leftover would only pile up beside the target).
  if (int err = create_and_write(temp, bytes, mode, options.sync_file)) {
    return fail(ErrorCode::Io, fmt::format("write {}: {}", temp.string(), system_error_text(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(ErrorCode::Io, fmt::format("rename {}: {}", target.string(), system_error_text(err)));
  }
  if (options.sync_folder) sync_folder(target.has_parent_path() ? target.parent_path() : ".");
  return {};
}

Result<CreateResult> create_new_file(const std::filesystem::path& path, std::string_view bytes, int mode) {
  int err = create_and_write(path, bytes, mode, true);
  if (err == EEXIST) return CreateResult{.existed = true};
  if (err) return fail(ErrorCode::Io, fmt::format("create {}: {}", path.string(), system_error_text(err)));
  return CreateResult{};
}

Result<CreateResult> publish_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = atomic_temp_path(path);
  if (int err = create_and_write(temp, bytes, 0600, true)) {
    return fail(ErrorCode::Io, fmt::format("write {}: {}", path.string(), system_error_text(err)));
  }
  int rc = ::link(temp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return CreateResult{.existed = true};
  if (err) return fail(ErrorCode::Io, fmt::format("create {}: {}", path.string(), system_error_text(err)));
  sync_folder(path.has_parent_path() ? path.parent_path() : ".");
  return CreateResult{};
}

Result<void> restrict_to_owner(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(ErrorCode::Io, system_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(ErrorCode::Io, "refusing to change access through a symbolic link");
  if ((st.st_mode & 077) == 0) return {};
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return fail(ErrorCode::Io, system_error_text(errno));
  return {};
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  auto opened = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT);
  std::string why;
  if (!opened) {
    why = std::move(opened.error());
  } else if (opened->fd < 0) {
    // The null device takes the bytes and keeps nothing: that is no append.
    why = "a character device, not a regular file";
  } else {
    int err = write_all(opened->fd, bytes);
    if (!err && ::fsync(opened->fd) != 0) err = errno;
    if (::close(opened->fd) != 0 && !err) err = errno;
    if (err) why = system_error_text(err);
  }
  if (!why.empty()) return fail(ErrorCode::Io, fmt::format("write {}: {}", path.string(), why));
  return {};
}

namespace {

// Up to `max_bytes` of `fd`, 64 KiB per read.
Result<std::string> read_fd_start(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorCode::Io, system_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_file_start(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_file(path, O_RDONLY);
  if (!opened) return fail(ErrorCode::Io, std::move(opened.error()));
  if (opened->fd < 0) return std::string();
  auto read = read_fd_start(opened->fd, max_bytes);
  ::close(opened->fd);
  return read;
}

Result<std::string> read_stream_start(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorCode::Io, system_error_text(errno));
  auto read = read_fd_start(fd, max_bytes);
  ::close(fd);
  return read;
}

Result<std::string> read_standard_input_start(std::size_t max_bytes) { return read_fd_start(STDIN_FILENO, max_bytes); }

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool sync_file_system(const std::filesystem::path& inside) {
  int fd = ::open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::syncfs(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace pelk
