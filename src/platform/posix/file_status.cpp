/*
 * Converts what stat reports into a FileStatus with fixed-width fields. A missing file counts as a
 * successful answer, a default FileStatus, so callers have to tell it from a found one by its
 * contents.
 */
#include "platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/posix/stat_status.h"

namespace pelk {
namespace {

// Widened before the multiplication, so a narrower time_t cannot overflow: 2 s and 5 ns give
// 2000000005.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  // Seen only with lstat, since stat reports the link's target.
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

}  // namespace

FileStatus status_from_stat(const struct stat& st) {
  return FileStatus{kind_of(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino),
                    nanoseconds(st.st_mtim),
                    nanoseconds(st.st_ctim),
                    static_cast<std::uint64_t>(st.st_nlink)};
}

Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // With follow_links, a link whose target is missing ends here too.
    if (errno == ENOENT) return FileStatus{};
    return fail(ErrorCode::Io, system_error_text(errno));
  }
  return status_from_stat(st);
}

// A leading dot is the only hidden mark here, and a name is not changed for it.
void mark_hidden(const std::filesystem::path&) {}

}  // namespace pelk
