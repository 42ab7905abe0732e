// The plan of a copy: each source tree walked against what stands at its target, giving the
// folders to make, the files to send (each with its decision), the links, and the deletes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

class TreeListing;

enum class Decision : std::uint8_t { New = 0, Replace = 1, Unchanged = 2, Compare = 3 };

struct PlannedDir {
  std::string dest_path;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> mtime;
  bool existed = false;
  // The time of the folder that stood there.
  std::optional<std::uint32_t> dest_mtime;
  // The folder the user named through a link: its bits and times are set on what the link names.
  bool followed = false;
  // A file, a link or a special file stands where the folder goes: it is removed (a link never
  // followed) and the folder made, as rsync makes way for a folder whatever --delete says.
  bool replaces_entry = false;
};

struct PlannedFile {
  Side source_side = nullptr;
  std::string source_path;
  std::string dest_path;
  std::string rel_path;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> mtime;
  Decision decision = Decision::New;
  // The bits of the regular file being replaced, which it keeps.
  std::optional<std::uint32_t> dest_mode;
};

struct PlannedLink {
  std::string dest_path;
  std::string target;  // the link text as read from the source
  bool replaces = false;
  // The source link's own time, which the new link takes.
  std::optional<std::uint32_t> mtime;
  // The same link is there already with another time: only its time is set.
  bool retime_only = false;
};

struct CopyPlan {
  std::vector<PlannedDir> dirs;
  std::vector<PlannedFile> files;
  std::vector<PlannedLink> links;
  std::vector<PlannedDelete> deletes;
  // Folders standing where the source has a file or a link, without --delete (with it they are
  // among the deletes): each goes only when it holds nothing, as rsync makes way; one that holds
  // anything stays, and what was to go there is named at the end instead of copied.
  std::vector<std::string> clears;
  std::vector<std::string> skipped;
  std::vector<std::string> targets;
  // Partial files and staging folders that copies now over left in the destination folders the
  // walk listed: this copy removes them (sweep_over_runs), as their own runs would have.
  std::vector<PlannedDelete> leftovers;
  // The destination folders of files copied on their own (a source that is a file), which no walk
  // lists: their leftovers are looked for apart.
  std::vector<std::string> lone_folders;
};

// Appends the records of one source entry and, for a folder, everything below it, in the order
// of a depth-first walk by name (a folder before what it holds). Folders are listed many at once.
// `source_listing`: the source tree's listing, known before the walk (TreeListing::given).
asio::awaitable<Result<void>> walk_tree(Side source_side, std::string source_path, Side dest_side,
                                        std::string dest_path, PathMeta source_meta, PathMeta dest_meta,
                                        const CopyOptions& options, CopyPlan& plan,
                                        std::shared_ptr<TreeListing> source_listing = nullptr);

// The new file's decision against what stands at its destination.
Decision decide(const PathMeta& source, const PathMeta& dest, const CopyOptions& options);

}  // namespace pelk::transfer
