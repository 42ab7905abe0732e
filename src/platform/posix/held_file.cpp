#include "platform/held_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/posix/stat_status.h"

namespace pelk {
namespace {

// The same file, unchanged: its identity, and the stamps a write or a change of bits gives it (the
// count of its names is left out, since the rename itself does not change it). The identity is
// exact; a rewrite to the same size within one tick of the file system's clock keeps the stamps,
// so the stamps only catch what a slower writer did.
bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
         a.changed_ns == b.changed_ns;
}

}  // namespace

Result<void> HeldFile::make_runnable() {
  auto now = file_.status();
  if (!now) return std::unexpected(std::move(now.error()));
  if (!same_file(*now, held_)) return fail(ErrorCode::Io, "the file changed while it was held");
  if (::fchmod(static_cast<int>(file_.native()), 0755) != 0) return fail(ErrorCode::Io, system_error_text(errno));
  auto changed = file_.status();
  if (!changed) return std::unexpected(std::move(changed.error()));
  held_ = *changed;
  return {};
}

std::optional<FileMoveFailure> HeldFile::rename_to(const std::filesystem::path& to, bool replace) {
  // Nothing here keeps a writer out, so the rename first proves that the name still holds the
  // file opened and that nobody changed the file since: the one checked is the one put in place.
  auto now = file_.status();
  if (!now) return FileMoveFailure{false, now.error().message};
  auto named = file_status(path_, /*follow_links=*/false);
  if (!named) return FileMoveFailure{false, named.error().message};
  if (!same_file(*now, held_) || named->device != now->device || named->inode != now->inode) {
    return FileMoveFailure{false, "the file changed while it was held"};
  }
  const int rc = replace ? ::rename(path_.c_str(), to.c_str())
                         : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    const int err = errno;
    return FileMoveFailure{err == EBUSY || err == ETXTBSY, system_error_text(err)};
  }
  sync_folder(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
  path_ = to;
  return std::nullopt;
}

}  // namespace pelk
