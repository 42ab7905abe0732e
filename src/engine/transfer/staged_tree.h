// A fresh tree the file-by-file road builds after the tree stream handed it over (a host's tar
// that would not take or send it as asked, a file that vanished while it was read): the road
// writes it in a hidden ".NAME~RUN.pelk-part" folder of its own run beside its final name, and only
// a whole tree is renamed into place. A copy that fails leaves nothing under the final name and
// removes the staging folder, as the stream does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/run_parts.h"

namespace pelk::transfer {

struct TreeStaging {
  Side side = nullptr;
  std::string root;     // the tree's final name
  std::string staging;  // the folder it is built in, this run's own
  std::shared_ptr<const RunMark> run;

  // A path or a text (a change line, an error) with the staging folder named by the final name.
  std::string final_text(std::string text) const;
};

// Where the plan's fresh tree (its first folder) is built on `dest_side`, a name no other run
// uses.
TreeStaging tree_staging(const CopyPlan& plan, Side dest_side);

// The plan with every destination path below the tree's root moved below the staging folder.
CopyPlan plan_in_staging(const CopyPlan& plan, const TreeStaging& staging);

// Removes the staging folder and whatever is in it (a link there as itself); none is success.
asio::awaitable<Result<void>> remove_staging(const TreeStaging& staging);

// The whole tree renamed to its final name (an empty folder that appeared there meanwhile is
// replaced, anything else is the error), its folder made to last here, and the root's time set
// once more (the move may change it on some systems).
asio::awaitable<Result<void>> put_staging_in_place(const TreeStaging& staging, std::optional<std::uint32_t> root_mtime);

}  // namespace pelk::transfer
