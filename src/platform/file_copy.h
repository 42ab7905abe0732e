// Copying a file into a place that must stay untouched when it is already taken: the stand-in
// for the Windows copy that keeps a file's attributes.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace pelk {

struct CopyOutcome {
  bool existed = false;  // something already had the destination's name; nothing was written
};

// Copies the regular file `from` to `to`, keeping its permission bits (set-id bits dropped) and
// its modification time. The source is opened without following a symbolic link, so a link is
// refused, as is anything but a regular file. The copy is written under a temporary sibling and
// linked to `to` only when complete, which never replaces an existing entry: a crash leaves no
// half-copied file behind. Errors carry the system's text alone; callers add the paths.
Result<CopyOutcome> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file `from` (a link followed) into `to`, a new file made here that must not
// exist yet, with the same permission bits and modification time, and flushes it to the disk before
// it returns, so that a rename of `to` can never leave an empty or torn file under the new name
// after a crash. A short copy fails with the cause (a full disk is "No space left on device"), and
// `to` is removed again. Errors carry the system's text alone.
Result<void> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to);

// True when something carries the name: its metadata can be read (a link counts as itself,
// wherever it points).
bool name_taken(const std::filesystem::path& path);

// Creates `folder` and every missing parent, each new one owner-only (0700). Existing folders
// are left as they are. Errors carry the system's text alone.
Result<void> create_private_folders(const std::filesystem::path& folder);

}  // namespace pelk
