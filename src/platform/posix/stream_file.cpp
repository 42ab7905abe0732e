/*
 * Wraps one POSIX file descriptor that a StreamFile owns alone, until close(), the destructor or a
 * move assignment over it closes it. The static openers make the object; the other methods work on
 * its descriptor, where -1 means none is held. Reads and writes go on from the descriptor's own
 * offset, which seek() sets. System failures come back as Io errors with errno's text, and
 * interrupted reads and writes are tried again.
 */
#include "platform/stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/fs.h"

namespace pelk {
namespace {

Error system_failure(int err) { return error_new(ErrorCode::Io, system_error_text(err)); }

}  // namespace

// The source keeps -1, so its destructor does not close the descriptor that moved here.
StreamFile::StreamFile(StreamFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Result<StreamFile> StreamFile::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_failure(errno));
  return StreamFile(fd);
}

Result<StreamFile> StreamFile::create(const std::filesystem::path& path, std::uint32_t mode) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders
  // are followed. The mask drops the set-ID and sticky bits, so 04755 asks for 0755; set_mode()
  // lets them through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 0777u));
  if (fd < 0) return fail(system_failure(errno));
  return StreamFile(fd);
}

Result<StreamFile> StreamFile::create_new(const std::filesystem::path& path, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 0777u));
  if (fd < 0) return fail(system_failure(errno));
  return StreamFile(fd);
}

Result<StreamFile> StreamFile::open_write(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_failure(errno));
  // From here `file` owns the descriptor, so a failed check closes it on return. The checks look
  // at the open descriptor, not the path, so they describe the very file that will be written.
  StreamFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_failure(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::Io, "not a regular file");
  if (st.st_nlink != 1) return fail(ErrorCode::Io, "the file has other names (hard links)");
  return file;
}

Result<void> StreamFile::seek(std::uint64_t offset) {
  if (::lseek(static_cast<int>(native_), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(system_failure(errno));
  return {};
}

Result<std::string> StreamFile::read_some(std::size_t size) {
  const int fd = static_cast<int>(native_);
  std::string block;
  ssize_t n = 0;
  for (;;) {
    // Reads straight into the string's storage without zero-filling it first. The count is kept in
    // `n` because the callback can return only a length, and a failed read must leave a length of
    // 0.
    block.resize_and_overwrite(size, [&](char* data, std::size_t capacity) {
      n = ::read(fd, data, capacity);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    if (n >= 0) return block;
    if (errno != EINTR) return fail(system_failure(errno));
  }
}

Result<void> StreamFile::write_all(std::string_view bytes) {
  const int fd = static_cast<int>(native_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_failure(errno));
    // A zero count makes no progress, so going on could loop forever.
    if (n == 0) return fail(ErrorCode::Io, "write zero");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> StreamFile::write_all(const std::vector<std::string>& pieces) {
  const int fd = static_cast<int>(native_);
  std::size_t piece = 0;  // the first piece not yet written whole
  std::size_t offset = 0;  // what of it was written
  while (piece < pieces.size()) {
    std::array<iovec, 64> vectors;
    std::size_t count = 0;
    for (std::size_t k = piece; k < pieces.size() && count < vectors.size(); ++k) {
      const std::size_t skip = k == piece ? offset : 0;
      // Only an empty piece matches here: a partly written one has `offset` below its size.
      if (pieces[k].size() == skip) continue;
      vectors[count].iov_base = const_cast<char*>(pieces[k].data() + skip);
      vectors[count].iov_len = pieces[k].size() - skip;
      ++count;
    }
    // Only empty pieces are left, and a call with no vectors would return 0 and look like a failed
    // write.
    if (count == 0) break;
    const ssize_t n = ::writev(fd, vectors.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_failure(errno));
    if (n == 0) return fail(ErrorCode::Io, "write zero");
    // Past what was written, piece by piece (empty pieces are passed over).
    auto left = static_cast<std::size_t>(n);
    // With pieces "abc", "" and "defg" and 5 bytes written, 3 finish the first, the empty one
    // passes with 0, and 2 are left against 4, so the next call starts at "fg".
    while (piece < pieces.size()) {
      const std::size_t rest = pieces[piece].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++piece;
      offset = 0;
    }
  }
  return {};
}

Result<void> StreamFile::set_mode(std::uint32_t mode) {
  if (::fchmod(static_cast<int>(native_), static_cast<mode_t>(mode & 07777u)) != 0) return fail(system_failure(errno));
  return {};
}

Result<void> StreamFile::set_times(std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::futimens(static_cast<int>(native_), times) != 0) return fail(system_failure(errno));
  return {};
}

Result<void> StreamFile::sync() {
  if (::fsync(static_cast<int>(native_)) != 0) return fail(system_failure(errno));
  return {};
}

void StreamFile::start_writeback() {
#ifdef __linux__
  (void)::sync_file_range(static_cast<int>(native_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Result<void> StreamFile::close() {
  // The descriptor is given up before ::close, so after a failure the destructor does not close a
  // number that may by then belong to another file. A second close() succeeds and does nothing.
  const int fd = static_cast<int>(std::exchange(native_, -1));
  if (fd < 0) return {};
  if (::close(fd) != 0) return fail(system_failure(errno));
  return {};
}

}  // namespace pelk
