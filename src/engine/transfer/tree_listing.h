// A side's whole tree listed in one go while a copy's walk goes on folder by folder: once the
// listing has arrived, the walk takes the folders it holds from it instead of asking for each. On a
// host that is one command instead of four SFTP round trips a folder; here one blocking job instead
// of a trip to the blocking pool a folder. It is only ever a shortcut: a host without GNU find, a
// folder that could not be read, a tree past the bound, a host that goes silent for the copy's stall
// time or a listing still on its way leave the walk to list the folder itself, and nothing waits
// for it (stop() ends the host's command at once).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

using FolderEntries = std::vector<std::pair<std::string, PathMeta>>;

// Every folder's entries (links not followed), by the folder's path as the walk joins it from the
// root: what SFTP would list there.
using TreeFolders = std::unordered_map<std::string, FolderEntries>;

// The command that lists `root` (GNU find), for `sh -c`.
std::string tree_listing_script(const std::string& root);

// Reads the output of tree_listing_script(root). A folder
// holding an entry it cannot give exactly as SFTP would (a time before 1970 or past 2106) is left
// out, for the walk to list over SFTP. Nothing when the output is damaged.
std::optional<TreeFolders> parse_tree_listing(std::string_view output, const std::string& root, PathRule rule);

// This machine's tree with the calls a folder's listing makes (what list_dir gives each folder),
// not descending into excluded folders; a folder that cannot be read is left out, for the walk to
// meet its error itself. Nothing once `stop_now` is raised or past the bound.
std::optional<TreeFolders> list_tree_here(const std::string& root, const std::vector<std::string>& exclude,
                                          const std::atomic<bool>* stop_now = nullptr);

class TreeListing {
 public:
  struct State;
  // Starts listing `root` on the side in the background: on a host the whole tree, here in one
  // blocking job (not one for each folder) that leaves out what is below an excluded folder.
  static asio::awaitable<std::shared_ptr<TreeListing>> start(Side side, std::string root,
                                                             std::vector<std::string> exclude);
  explicit TreeListing(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The listing a host's side was given for the folder `root` (as the walk spells it) before the
  // walk (RemoteSide::listed_sources), read below it; none when it holds none for that folder.
  // Such a folder lies in staging only in part, so records that do not read whole are an error.
  static Result<std::shared_ptr<TreeListing>> given(Side side, const std::string& root);

  // The entries of `folder`, once the listing has arrived and holds it.
  std::optional<FolderEntries> folder(const std::string& path);
  // Stops the command if it still runs and waits until it has: the side may go after this.
  asio::awaitable<void> stop();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelk::transfer
