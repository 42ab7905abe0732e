// A fresh tree in one stream: when a folder goes where nothing stands yet, its folders, files and
// links travel as one tar archive, up into the host's `tar -x` or down from its `tar -c`, and are
// unpacked into a ".NAME.pelk-part" folder beside the target; only a complete tree is renamed into
// place. Each file costs bytes on one channel instead of several SFTP round trips and a hand-off
// between threads for every step, which is what tens of thousands of small files spend most of
// their time on. Updates keep the file-by-file path, which compares and replaces files one at a
// time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/exec/operation_shared.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/file_transfer.h"

namespace pelk::transfer {

// Whether the plan is one folder going up from this machine or down from one host where nothing
// stands, with at least kTreeStreamMinFiles files, none large enough to resume, and every bit and
// time known: what one archive carries exactly as the file-by-file path would write it.
bool goes_as_tree_stream(const CopyPlan& plan, Side dest_side, std::size_t sources, std::size_t dir_sources,
                         std::optional<std::uint32_t> explicit_mode);

struct TreeStreamOutcome {
  // False: the host has no `tar`, nothing was made, and the file-by-file path takes the copy.
  bool sent = false;
  // By the plan's file index: what was sent, or why a file was left out (it could not be read).
  std::vector<Result<FileOutcome>> files;
};

// Sends or fetches the plan's tree (goes_as_tree_stream) and puts it in place. A failure leaves
// nothing at the target: what was unpacked is removed.
asio::awaitable<Result<TreeStreamOutcome>> send_tree_stream(Side dest_side, const CopyPlan& plan,
                                                            std::shared_ptr<OperationShared> control);

}  // namespace pelk::transfer
