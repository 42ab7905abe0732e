// This machine's file tree as a copy walks and rebuilds it: what a name is, a folder's names, a
// link's text, and the changes a copy makes (folders, links, removal, the final rename, permission
// bits and times). Errors carry the system's text alone; callers add the operation and the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/file_status.h"

namespace pelk {

struct LocalEntry {
  FileKind kind = FileKind::Missing;
  // Permission bits (07777); none on Windows, whose files carry an ACL instead.
  std::optional<std::uint32_t> mode;
  std::int64_t mtime_seconds = 0;  // modification time, seconds since the epoch (negative before it)
  std::uint64_t size = 0;
};

// Missing when nothing has that name or a component on the way is not a folder, and, following
// links, when a chain of links never ends. Without
// `follow_links` a link is reported as itself; on Windows every name-surrogate reparse point
// (symbolic links and directory junctions) is a link, and nothing is ever Other.
Result<LocalEntry> local_entry(const std::filesystem::path& path, bool follow_links);

// The names in a folder, without "." and "..", in no set order.
Result<std::vector<std::string>> local_folder_names(const std::filesystem::path& folder);

// The absolute path with every link resolved; fails when the path cannot be resolved.
Result<std::filesystem::path> local_real_path(const std::filesystem::path& path);

// The text a symbolic link holds, as stored.
Result<std::string> local_read_link(const std::filesystem::path& path);

// One new folder with the permission bits `mode` (under the process's creation mask).
Result<void> local_make_folder(const std::filesystem::path& path, std::uint32_t mode);

// A new symbolic link at `path` holding `target` as given; a name already there is refused. Not
// on Windows, where making one takes a privilege most accounts lack.
Result<void> local_make_link(const std::filesystem::path& path, const std::string& target);

// Removes a file or link (a link to a folder too); one already gone counts as removed.
Result<void> local_remove_file(const std::filesystem::path& path);

// Removes a folder that holds nothing (one that holds anything is refused, and stays).
Result<void> local_remove_empty_folder(const std::filesystem::path& path);

// Removes a folder and everything below it; links inside are removed as themselves, never
// followed. One already gone counts as removed.
Result<void> local_remove_tree(const std::filesystem::path& path);

// Removes a folder this program built (a copy's staging folder) as local_remove_tree does; where
// that meets a folder its owner may not change (a copy gives a folder the source's bits, and one of
// 0555 keeps its entries even from its owner), each folder below is made its owner's to enter, list
// and change, before it is listed, and the removal runs again. Links are never followed.
Result<void> local_remove_built_tree(const std::filesystem::path& path);

// Renames `from` to `to`, replacing `to` (sync_folder in fs.h makes the new name survive a crash).
Result<void> local_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Permission bits of the name itself; with `follow_links`, of what a link there names. A link's
// own bits cannot change: without `follow_links` a link there is refused. Nothing on Windows: local
// files there carry no permission bits.
Result<void> local_set_mode(const std::filesystem::path& path, std::uint32_t mode, bool follow_links = false);

// Access and modification times of the name itself (a link's own times, not its target's); with
// `follow_links`, those of what a link there names.
Result<void> local_set_times(const std::filesystem::path& path, std::int64_t seconds, bool follow_links = false);

}  // namespace pelk
