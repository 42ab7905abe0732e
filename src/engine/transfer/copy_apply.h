// Changes a copy makes at its destination besides writing files: deletes, folders (made first,
// their bits and times set last, deepest first), links, and the bits --mode sets on files left
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "engine/transfer/copy_plan.h"

namespace pelk::transfer {

// The folder and any missing ones above it.
asio::awaitable<Result<void>> make_dirs(Side side, std::string path);

// The planned deletes; the digest memo forgets what they removed.
asio::awaitable<Result<void>> apply_deletes(Side dest_side, const CopyPlan& plan);

// Folders standing where a file or a link goes (without --delete), each removed when it holds
// nothing. Those that stay, by path, with why: what was to go there is not copied.
asio::awaitable<std::map<std::string, Error>> clear_ways(Side dest_side, const CopyPlan& plan);

// The error that names what could not go where a folder stayed (clear_ways).
Error blocked_error(Side dest_side, const std::map<std::string, Error>& blocked);

// The new folders, never looser than their sources while their contents arrive; a file or a link
// standing where one goes is removed first.
asio::awaitable<Result<void>> make_planned_dirs(Side dest_side, const CopyPlan& plan,
                                                std::optional<std::uint32_t> mode);

// How a new or replaced link is listed among a copy's changes.
std::string link_change_line(Side dest_side, const PlannedLink& link);
// New and replaced links (counted and listed in `changes`), and the times of links otherwise equal.
asio::awaitable<Result<void>> apply_links(Side dest_side, const CopyPlan& plan, CopyResult& result,
                                          std::vector<std::string>& changes);

// --mode on the files left unchanged whose bits differ from it (they still count as unchanged).
// Without --mode such a file keeps its own bits, whatever the source's are.
asio::awaitable<Result<void>> set_unchanged_modes(Side dest_side, const CopyPlan& plan, std::uint32_t mode);

// Folder times follow the source, set after everything inside them changed (deepest first): new
// folders, and folders that stood there whose time differs or whose entries this copy changed
// (`written` indexes the files written). Only a new folder takes the source's bits, and only
// without --mode; a folder that stood there keeps its own.
asio::awaitable<void> set_folder_attrs(Side dest_side, const CopyPlan& plan, std::optional<std::uint32_t> mode,
                                       const std::vector<std::size_t>& written);

}  // namespace pelk::transfer
