/*
 * Examines and changes folders, links, modes and times through POSIX calls, turning a failed
 * call's errno into an Io error. Trees are removed through std::filesystem; the variant for built
 * trees tries a second time after a walk that opens locked folders to their owner. Where a
 * function takes `follow_links`, it decides whether a link or its target is looked at or changed.
 */
#include "platform/local_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace pelk {
namespace {

Error system_failure(int err) { return error_new(ErrorCode::Io, system_error_text(err)); }

// Gives the owner read, write and search on the folder `path` and every folder below it, each
// before it is listed; a link is left as it is and never followed.
void open_folders_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  // A failed look ends the walk quietly; the removal that follows reports what is still wrong.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Only missing owner bits cause a change, and the other bits are kept: 0555 becomes 0755.
  if ((st.st_mode & S_IRWXU) != S_IRWXU &&
      !local_set_mode(path, (static_cast<std::uint32_t>(st.st_mode) & 07777u) | S_IRWXU, false)) {
    return;
  }
  // Subfolders are gathered first and entered after the listing is closed, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) folders.push_back(it->path());
  }
  for (const auto& folder : folders) open_folders_to_owner(folder);
}

// remove_all never follows a link below the top.
std::error_code remove_all_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

}  // namespace

Result<LocalEntry> local_entry(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // A missing name is a success with a default LocalEntry, so callers must look at the entry, not
  // at the error, to learn that nothing is there.
  if (rc != 0) {
    // Followed, a chain of links that never ends names nothing, as a dangling link does.
    if (errno == ENOENT || errno == ENOTDIR || (follow_links && errno == ELOOP)) return LocalEntry{};
    return fail(system_failure(errno));
  }
  LocalEntry entry;
  if (S_ISLNK(st.st_mode)) entry.kind = FileKind::Symlink;
  else if (S_ISDIR(st.st_mode)) entry.kind = FileKind::Directory;
  else if (S_ISREG(st.st_mode)) entry.kind = FileKind::Regular;
  else entry.kind = FileKind::Other;
  // Drops the file type but keeps setuid, setgid and sticky with the permissions: 0100644 becomes
  // 0644.
  entry.mode = static_cast<std::uint32_t>(st.st_mode) & 07777u;
  entry.mtime_seconds = static_cast<std::int64_t>(st.st_mtime);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  return entry;
}

Result<std::vector<std::string>> local_folder_names(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(system_failure(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and sets errno only on failure, so
    // errno is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  // Saved first, because closedir may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(system_failure(err));
  return names;
}

Result<std::filesystem::path> local_real_path(const std::filesystem::path& path) {
  // Given no buffer, realpath allocates the result itself, which is why it is freed below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(system_failure(errno));
  std::filesystem::path out = resolved;
  std::free(resolved);
  return out;
}

Result<std::string> local_read_link(const std::filesystem::path& path) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(system_failure(errno));
  // readlink adds no terminating null and returns the length, so the buffer is cut to that.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

Result<void> local_make_folder(const std::filesystem::path& path, std::uint32_t mode) {
  // The umask takes further bits away: 0777 under a umask of 022 gives 0755.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 0777u)) == 0) return {};
  return fail(system_failure(errno));
}

Result<void> local_make_link(const std::filesystem::path& path, const std::string& target) {
  // The target is stored as plain text and need not exist.
  if (::symlink(target.c_str(), path.c_str()) == 0) return {};
  return fail(system_failure(errno));
}

Result<void> local_remove_file(const std::filesystem::path& path) {
  // A file already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(system_failure(errno));
}

Result<void> local_remove_empty_folder(const std::filesystem::path& path) {
  // Fails on a folder that still has entries, and also on a missing one, unlike local_remove_file.
  if (::rmdir(path.c_str()) == 0) return {};
  return fail(system_failure(errno));
}

Result<void> local_remove_tree(const std::filesystem::path& path) {
  if (const std::error_code ec = remove_all_of(path)) return fail(system_failure(ec.value()));
  return {};
}

Result<void> local_remove_built_tree(const std::filesystem::path& path) {
  std::error_code ec = remove_all_of(path);
  // Entries cannot be deleted from a folder its owner may not write or search, so only a
  // permission failure earns the second try. What the first pass removed stays removed.
  if (ec.value() == EACCES || ec.value() == EPERM) {
    open_folders_to_owner(path);
    ec = remove_all_of(path);
  }
  if (ec) return fail(system_failure(ec.value()));
  return {};
}

Result<void> local_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // An existing file at `to` is replaced in one step; a move to another file system fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_failure(errno));
  return {};
}

Result<void> local_set_mode(const std::filesystem::path& path, std::uint32_t mode, bool follow_links) {
  const auto bits = static_cast<mode_t>(mode & 07777u);
  if (follow_links) {
    if (::chmod(path.c_str(), bits) != 0) return fail(system_failure(errno));
    return {};
  }
  if (::fchmodat(AT_FDCWD, path.c_str(), bits, AT_SYMLINK_NOFOLLOW) == 0) return {};
  const int err = errno;
  if (err != EOPNOTSUPP && err != ENOTSUP) return fail(system_failure(err));
  // The C library changes bits without following only through /proc; without it, a name that is no
  // link is changed the plain way.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(system_failure(errno));
  // A link's own mode cannot be changed here, so the first call's "not supported" error is the one
  // reported.
  if (S_ISLNK(st.st_mode)) return fail(system_failure(err));
  if (::chmod(path.c_str(), bits) != 0) return fail(system_failure(errno));
  return {};
}

Result<void> local_set_times(const std::filesystem::path& path, std::int64_t seconds, bool follow_links) {
  struct timespec times[2];
  // Entry 0 is the access time and entry 1 the modification time; both get the same whole second.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(system_failure(errno));
  }
  return {};
}

}  // namespace pelk
