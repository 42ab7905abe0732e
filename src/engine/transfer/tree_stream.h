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
#include <string>
#include <string_view>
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

// The archive's top folder, renamed over the target once unpacked, and the last entry of an archive
// going up, beside the top folder: the host renames the tree into place only once that entry
// arrived whole with the text it was sent with. GNU tar ends without an error when its input stops
// between two entries, so a stream cut short (a client killed, a daemon stopped, a connection lost)
// would otherwise put half a tree under the final name.
inline constexpr std::string_view kTreeStreamTop = "t";
inline constexpr std::string_view kTreeStreamEndMark = ".pelk-end";

// What the host runs for a tree going up: unpacks standard input into `staging` and renames its
// top folder over `root` once the end mark entry holds `mark`; otherwise removes what it unpacked.
std::string tree_unpack_script(const std::string& root, const std::string& staging, const std::string& mark);
// The end of an archive going up, written after every other entry: the end mark entry holding
// `mark`, then tar's end blocks.
std::string tree_archive_end(const std::string& mark);

struct TreeStreamOutcome {
  // False: the tree could not travel as the plan has it (the host has no `tar`, or one that does
  // not take the stream's options or the archive; an entry it left out or gave in another form; a
  // source file that vanished or could not be read): nothing was made, and the file-by-file path
  // takes the copy, building the tree where its final name is not seen (staged_tree.h).
  bool sent = false;
  // By the plan's file index: what was sent.
  std::vector<Result<FileOutcome>> files;
  // Why the tree did not travel, one line naming the host's path and the cause, whenever `sent` is
  // false.
  std::string warning;
};

// Sends or fetches the plan's tree (goes_as_tree_stream) and puts it in place. A failure leaves
// nothing at the target: what was unpacked is removed. A destination that refuses what the
// file-by-file path would write too (a full disk, a folder not writable, a failing disk) fails the
// copy with that reason, naming the path. A host that goes silent for the copy's stall time once the
// stream has begun (its shell said so) fails it with TIMEOUT; a shell slow to start is waited for.
// The copy's cancel flag ends it at once.
asio::awaitable<Result<TreeStreamOutcome>> send_tree_stream(Side dest_side, const CopyPlan& plan,
                                                            std::shared_ptr<OperationShared> control);

}  // namespace pelk::transfer
