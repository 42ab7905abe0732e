#include "update/durable_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process_id.h"

namespace pelk::update {
namespace {

bool is_transient(int err) { return err == EBUSY || err == ETXTBSY || err == EAGAIN; }

Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return error_new(ErrorCode::Io, fmt::format("{} {}: {}", what, path_utf8(path), system_error_text(err)));
}

}  // namespace

std::filesystem::path durable_temp_path(const std::filesystem::path& target) {
  std::string name = path_utf8(target.filename());
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return target.parent_path() / fmt::format("{}.{}.tmp", name, current_process_id());
}

Result<void> durable_replace_file(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = durable_temp_path(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error("create", temp, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(os_error("write", temp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error("flush", temp, err));
  }
  ::close(fd);
  int err = 0;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) {
      sync_folder(target.parent_path());
      return {};
    }
    err = errno;
    if (!is_transient(err) || attempt == 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::unlink(temp.c_str());
  return fail(os_error("replace", target, err));
}

bool remove_file_retrying(const std::filesystem::path& path, std::uint32_t tries) {
  std::uint32_t attempts = 0;
  for (;;) {
    ++attempts;
    if (::unlink(path.c_str()) == 0) return true;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return true;
    if (!is_transient(err) || attempts >= tries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::uint64_t> hard_link_count(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error("stat", path, errno));
  return static_cast<std::uint64_t>(st.st_nlink);
}

}  // namespace pelk::update

namespace pelk::update {

std::optional<std::string> read_update_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The update folder's own files are small; a huge one is not ours.
    if (out.size() > (16u << 20)) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace pelk::update
