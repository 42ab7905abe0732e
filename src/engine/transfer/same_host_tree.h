// A fresh tree copied within one host in one go: the host's own GNU tar copies exactly the plan's
// folders, files and links (their names from a list on standard input, never in the script text)
// into a staging folder of this run beside the tree's final name, one find and one hashing pass
// over the copy follow, and only a tree found whole, every file of the plan there and nothing else,
// is renamed into place, once. What the host cannot copy so (no GNU tar, a source file it could
// not read, an entry it made otherwise than the plan says) is handed to the file-by-file road,
// which builds the tree in a staging folder too; a destination that refuses the tree (full, not
// writable, failing) fails the copy with that reason, naming the path. Nothing ever stands under
// the final name of a copy that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/exec/operation_shared.h"
#include "engine/files/stdin_guard.h"
#include "engine/transfer/copy_plan.h"

namespace pelk::transfer {

// Whether the plan is one folder going where nothing stands, from the same host: a tree that is
// built in a staging folder and appears whole or not at all.
bool fresh_tree_within_host(const CopyPlan& plan, Side source_side, Side dest_side, std::size_t sources,
                            std::size_t dir_sources);

// The names the host's tar copies from `source_root`: "./" and each folder, file and link below it
// as "./REL", each ended by a NUL byte, in the order of a walk (a folder's entries right after it,
// which tar needs to set each folder's time once). Empty when an entry does not lie below the
// source root by the same relative path as below the tree's root: the tree then goes file by file.
std::string host_tree_list(const CopyPlan& plan, const std::string& source_root);

// What the host runs: the list taken on standard input (checked against `list`'s length and
// SHA-256), the copy into `staging`/t by `tar -c | tar -x` (links followed with `follow_links`),
// --mode's bits on the files, then on standard output what the packing tar said and "PACKED
// {its status}", "FOUND {digest}" (the SHA-256 of the NUL-ended "./REL" names of the regular files
// found in the copy, sorted; empty where the host has no tool for it), the hashing script's lines
// for them, and "DONE". Exit 3: no GNU tar; 6: the list did not
// arrive whole (kStdinGuardStatus); 1, 5 and 8: making the staging folder, unpacking or looking at
// the copy failed, the destination's complaint on standard error; 9: its answer found no reader.
// On a failed exit the staging folder is gone; otherwise it holds only the copy, "t".
std::string host_tree_script(const std::string& source_root, const std::string& staging, const StdinExpect& list,
                             std::optional<std::uint32_t> mode, bool follow_links);

// What the script printed: how the packing ended and what it said, the digest of the regular
// files' names found in the copy, and the files' digests, by "./REL".
struct HostTreeAnswer {
  bool readable = false;  // "PACKED" and "FOUND" came
  std::uint32_t packed = 0;
  std::string pack_said;
  std::string found_digest;
  std::map<std::string, std::string> digests;
};
HostTreeAnswer parse_host_tree_output(std::string_view output, const std::vector<std::string>& names);

struct HostTreeOutcome {
  // False: the host could not copy the tree as the plan has it; nothing was made and the
  // file-by-file road takes the copy (`warning` says why, when it is not the plan's own shape).
  bool copied = false;
  std::map<std::string, std::string> digests;  // by destination path, of the files it wrote
  std::string warning;
};

// Copies the plan's tree within the host and renames it into place. `source_root` is the folder
// the plan's tree was walked from; `control` the copy's cancel flag.
asio::awaitable<Result<HostTreeOutcome>> copy_tree_on_host(Side side, const CopyPlan& plan,
                                                           const std::string& source_root,
                                                           std::optional<std::uint32_t> mode, bool follow_links,
                                                           std::shared_ptr<OperationShared> control);

}  // namespace pelk::transfer
