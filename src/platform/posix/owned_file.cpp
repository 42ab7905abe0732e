/*
 * Reads a whole file, but only a regular one that belongs to this user or root and that neither
 * group nor others may write. The file is opened first, and the checks and the reading then use
 * that one descriptor, so a name swapped meanwhile cannot change what was judged. Each exit after
 * the open closes it, and a refusal carries its reason in words.
 */
#include "platform/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.h"

namespace pelk {
namespace {

std::string kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

bool is_null_device(const struct stat& st) {
  struct stat null_device {};
  // Compares device numbers, not names, so another node for the same device also counts.
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
         null_device.st_rdev == st.st_rdev;
}

OwnedFileRead outcome(OwnedFileRead::Outcome kind, std::string why) {
  return OwnedFileRead{.outcome = kind, .bytes = {}, .why = std::move(why)};
}

}  // namespace

OwnedFileRead read_owned_file(const std::filesystem::path& path) {
  using Outcome = OwnedFileRead::Outcome;
  // O_NONBLOCK: a named pipe with no writer must not hold the caller (a daemon thread) for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return outcome(Outcome::Missing, system_error_text(err));
    return outcome(Outcome::Failed, system_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return outcome(Outcome::Failed, system_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // OpenSSH's "/dev/null" idiom: a file with nothing in it.
    if (is_null_device(st)) return OwnedFileRead{.outcome = Outcome::Read, .bytes = {}, .why = {}};
    return outcome(Outcome::NotRegular, kind_text(st.st_mode));
  }
  // OpenSSH's rule (readconf.c): owned by the user or root, and writable by nobody else.
  std::string refusal;
  // Root's file with mode 0644 passes and 0664 is refused for its group; 0666 is reported as
  // writable by other users, since that test comes first.
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    refusal = fmt::format("it belongs to another user (uid {})", st.st_uid);
  } else if (st.st_mode & S_IWOTH) {
    refusal = fmt::format("other users can write to it (mode {:04o})", st.st_mode & 07777);
  } else if (st.st_mode & S_IWGRP) {
    refusal = fmt::format("its group can write to it (mode {:04o})", st.st_mode & 07777);
  }
  if (!refusal.empty()) {
    ::close(fd);
    return outcome(Outcome::NotOwned, std::move(refusal));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Nonblocking mode was needed only for the open; the reads below wait as usual.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return outcome(Outcome::Failed, system_error_text(err));
  }
  OwnedFileRead read{.outcome = Outcome::Read, .bytes = {}, .why = {}};
  char buf[65536];
  // Reads until the end and not up to the size fstat gave, which is 0 for many files under /proc.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was read, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return outcome(Outcome::Failed, system_error_text(err));
    }
    if (n == 0) break;
    read.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return read;
}

}  // namespace pelk
