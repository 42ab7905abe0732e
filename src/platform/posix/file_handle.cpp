/*
 * Implements file access on one owned descriptor: open turns the mode into system flags, and the
 * other methods pass the descriptor to a system call and turn errno into an Io error. Reads and
 * writes that a signal interrupts are repeated. The methods that take an offset leave the file
 * position alone, while write_all and write_some advance it.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/posix/regular_open.h"
#include "platform/posix/stat_status.h"

namespace pelk {
namespace {

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

std::unexpected<Error> io_failure(int err) { return fail(ErrorCode::Io, system_error_text(err)); }

}  // namespace

void FileHandle::close() {
  if (native_ >= 0) ::close(fd_of(native_));
  // Marks the handle as closed, so a second close does not hit a descriptor number that has since
  // been reused.
  native_ = -1;
}

Result<FileHandle> FileHandle::open(const std::filesystem::path& path, const FileOpenMode& mode) {
  int flags = 0;
  // Append counts as writing: append alone gives O_WRONLY, append with read gives O_RDWR, and no
  // choice at all gives O_RDONLY.
  if (mode.read && (mode.write || mode.append)) {
    flags |= O_RDWR;
  } else if (mode.write || mode.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (mode.append) flags |= O_APPEND;
  if (mode.create) flags |= O_CREAT;
  if (mode.exclusive) flags |= O_EXCL;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.no_follow) flags |= O_NOFOLLOW;
  auto opened = open_regular_fd(path, flags, 0600, /*null_device_ok=*/false);
  if (!opened) return fail(ErrorCode::Io, std::move(opened.error()));
  return FileHandle(opened->fd);
}

Result<void> FileHandle::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_of(native_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes one successful write and returns its count, which may be less than the size given; the
// caller handles the rest.
Result<std::size_t> FileHandle::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd_of(native_), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_failure(errno);
  }
}

// On Linux, pwrite on a descriptor opened with O_APPEND adds at the end whatever the offset, so
// this needs a handle opened without append.
Result<void> FileHandle::write_at(std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_of(native_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    // No progress without an error would otherwise repeat forever.
    if (n == 0) return io_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Shrinking drops the tail; growing adds bytes that read as zero.
Result<void> FileHandle::resize(std::uint64_t size) {
  if (::ftruncate(fd_of(native_), static_cast<off_t>(size)) != 0) return io_failure(errno);
  return {};
}

Result<FileStatus> FileHandle::status() const {
  struct stat st {};
  if (::fstat(fd_of(native_), &st) != 0) return io_failure(errno);
  return status_from_stat(st);
}

// May return fewer bytes than asked for, and returns 0 at the end of the file.
Result<std::size_t> FileHandle::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_of(native_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_failure(errno);
  }
}

Result<void> FileHandle::read_exact_at(char* buffer, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    auto n = read_at(buffer, size, offset);
    if (!n) return std::unexpected(n.error());
    // The file ended before `size` bytes were read. That is an error here, and the buffer may
    // already be partly filled.
    if (*n == 0) return io_failure(EIO);
    buffer += *n;
    size -= *n;
    offset += *n;
  }
  return {};
}

Result<std::uint64_t> FileHandle::size() const {
  struct stat st {};
  if (::fstat(fd_of(native_), &st) != 0) return io_failure(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> FileHandle::sync() {
  if (::fsync(fd_of(native_)) != 0) return io_failure(errno);
  return {};
}

// The lock belongs to the open file, not the process, so a second open of the same file conflicts
// even within this process. False means someone else holds it; closing the last descriptor for
// this open releases it.
Result<bool> FileHandle::try_lock() {
  for (;;) {
    if (::flock(fd_of(native_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return io_failure(errno);
  }
}

}  // namespace pelk
