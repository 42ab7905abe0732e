#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace pelk {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Closes now and reports the error a close can carry (the last write of some file systems).
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Copies the bytes from `in` to `out`; 0 or the errno.
int copy_bytes(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

Error system_error(int err) { return error_new(ErrorCode::Io, system_error_text(err)); }

// Writes the open regular file `in` (its status `st`) into the new file `to`, made here and never
// in place of anything: its bytes, permission bits and times, flushed to the disk. 0 or the errno;
// `to` is removed again on failure.
int copy_into_new_file(int in, const struct stat& st, const std::filesystem::path& to) {
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno;
  int err = copy_bytes(in, out.get());
  if (!err && ::fchmod(out.get(), st.st_mode & 0777) != 0) err = errno;
  if (!err && ::fsync(out.get()) != 0) err = errno;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err && ::futimens(out.get(), times) != 0) err = errno;
  if (int closed = out.close(); !err) err = closed;
  if (err) ::unlink(to.c_str());
  return err;
}

}  // namespace

Result<CopyOutcome> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  // O_NONBLOCK keeps a named pipe planted in the source from stalling the open.
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(system_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::Io, "not a regular file");

  if (name_taken(to)) return CopyOutcome{.existed = true};

  const auto temp = atomic_temp_path(to);
  int err = copy_into_new_file(in.get(), st, temp);
  if (!err && ::link(temp.c_str(), to.c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return CopyOutcome{.existed = true};
  if (err) return fail(system_error(err));
  sync_folder(to.has_parent_path() ? to.parent_path() : ".");
  return CopyOutcome{};
}

Result<void> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(system_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::Io, "not a regular file");
  if (int err = copy_into_new_file(in.get(), st, to)) return fail(system_error(err));
  return {};
}

bool name_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error(ENOTDIR));
  }
  if (errno != ENOENT) return fail(system_error(errno));
  auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error(errno));
  return {};
}

}  // namespace pelk
