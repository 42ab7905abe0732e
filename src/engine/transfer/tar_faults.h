// What a host's tar (or the script around it) said when the destination refused what it wrote: a
// full disk, a folder not writable, a failing disk. The file-by-file road would meet the same, so a
// fast path that meets it fails the copy with that reason instead of handing the tree over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

// The first such complaint in `err`, as the copy's error: "tar: {top}/REL: Cannot OP: CAUSE" names
// the path it was writing below the tree's `root` (its members are named `top` and "{top}/REL");
// any other line names the root.
std::optional<Error> tar_destination_error(Side dest_side, const std::string& root, std::string_view top,
                                           std::string_view err);

}  // namespace pelk::transfer
