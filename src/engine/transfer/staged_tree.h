// A fresh tree the file-by-file road builds (one the tree stream or the host's own copy handed
// over, or one that never went those ways: a few files, --mode, a large file): the road writes it
// in a hidden ".NAME~RUN.pelk-part" folder of its own run beside its final name, and only a whole
// tree is renamed into place. A copy that fails leaves nothing under the final name and removes the
// staging folder, as the stream does, unless it holds the partial file of a large file for the
// next copy to go on from. A copy cut off leaves its staging folder to the next copy of the tree,
// which takes over such partial files and removes the rest.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/run_parts.h"

namespace pelk::transfer {

// Whether the plan is one fresh tree: one folder copied where no folder stands under its name yet
// (a file or a link in its way goes once the tree is whole). A retry of such a copy cut off must
// find nothing there, or it would copy into a folder of that name instead.
bool is_fresh_tree(const CopyPlan& plan, std::size_t sources, std::size_t dir_sources);

struct TreeStaging {
  Side side = nullptr;
  std::string root;     // the tree's final name
  std::string staging;  // the folder it is built in, this run's own
  std::shared_ptr<const RunMark> run;
  // A file or a link stands under the final name: it goes just before the tree takes the name.
  bool replaces_entry = false;

  // A path or a text (a change line, an error) with the staging folder named by the final name.
  std::string final_text(std::string text) const;
};

// Where the plan's fresh tree (its first folder) is built on `dest_side`, a name no other run
// uses.
TreeStaging tree_staging(const CopyPlan& plan, Side dest_side);

// The plan with every destination path below the tree's root moved below the staging folder.
CopyPlan plan_in_staging(const CopyPlan& plan, const TreeStaging& staging);

// Removes the staging folder of a copy that failed and whatever is in it (a link there as itself,
// a folder given bits that keep its entries made writable first), unless the tree holds a large
// file and did not arrive whole: its partial file stays there for the
// next copy of the tree to go on from (take_left_parts).
asio::awaitable<void> remove_staging(const TreeStaging& staging, const CopyPlan& staged, bool whole);

// The partial files of `staged`'s large files that runs now over left in their staging folders for
// the tree, each moved to its place in this run's (whose folders stand), so that its transfer goes
// on from it; those staging folders then go.
asio::awaitable<Result<void>> take_left_parts(const TreeStaging& staging, const CopyPlan& staged,
                                              std::optional<std::uint32_t> mode);

// The whole tree renamed to its final name (an empty folder that appeared there meanwhile is
// replaced, and the file or link the tree replaces goes first; anything else is the error), its
// folder made to last here, and the root's time set once more (the move may change it on some
// systems).
asio::awaitable<Result<void>> put_staging_in_place(const TreeStaging& staging, std::optional<std::uint32_t> root_mtime);

}  // namespace pelk::transfer
