#include "engine/transfer/copy_plan.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/async/semaphore.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/tree_listing.h"

namespace pelk::transfer {
namespace {

// Deeper than this, a chain of folders is taken for a loop of links.
constexpr std::size_t kMaxAncestors = 256;

// What every folder of one walk shares. Folders are walked at once, each into a plan of its own
// that its parent appends in name order, so the plan reads as a depth-first walk whatever order the
// listings come back in; only the listings themselves are bounded, never a folder waiting for its
// children (that could hold every place while nothing below could list).
struct Walk {
  Side source_side;
  Side dest_side;
  const CopyOptions& options;
  async::Semaphore listings{kWalkFolders};
  // Raised by the first failure: folders not yet listed are left alone.
  std::atomic<bool> failed{false};
  // A side's whole tree, listed in one go beside the walk (tree_listing.h) once the walk has asked
  // for a few folders there: a small tree never waits for it.
  struct SideTree {
    std::string root;
    std::mutex mutex;
    std::size_t asked = 0;
    bool started = false;
    std::shared_ptr<TreeListing> tree;
    // A host's folders are read over two SFTP sessions in turn: each is a server process of its
    // own, and the server's time goes to the lstat of every entry, so the host reads two folders
    // at once. The second is the destination's rename session, else one the walk opens when it
    // finds two folders or more to list (a tree of one folder never opens it).
    sftp::Session* second = nullptr;
    std::unique_ptr<sftp::Session> opened;
    bool tried_opening = false;
    std::size_t turn = 0;
  };
  SideTree source_tree;
  SideTree dest_tree;
};

using Listing = std::vector<std::pair<std::string, PathMeta>>;

// The session a host folder's listing goes to: the two take turns.
sftp::Session* listing_session(Walk::SideTree& side_tree) {
  std::lock_guard lock(side_tree.mutex);
  if (side_tree.second && !side_tree.second->broken() && side_tree.turn++ % 2 == 1) return side_tree.second;
  return nullptr;  // the side's first
}

// Opens the walk's second session on a host once a listing holds two folders or more to list next,
// before the walk goes into them, so that they take turns from the start.
asio::awaitable<void> open_second_session(Side side, Walk::SideTree& side_tree, const Listing& listed) {
  const auto folders = std::count_if(listed.begin(), listed.end(),
                                     [](const auto& entry) { return entry.second.kind == EntryKind::Dir; });
  if (!side || folders < 2) co_return;
  {
    std::lock_guard lock(side_tree.mutex);
    if (side_tree.second || side_tree.tried_opening) co_return;
    side_tree.tried_opening = true;
  }
  // Without it the walk goes on over the one session.
  auto opening = sftp::open_sftp(side->connection, side->sftp->watch());
  auto opened = co_await std::move(opening);
  std::lock_guard lock(side_tree.mutex);
  if (!opened) co_return;
  side_tree.opened = std::move(*opened);
  side_tree.second = side_tree.opened.get();
}

// One side's listing of a folder: from the side's whole-tree listing when it has arrived and holds
// the folder, else asked for.
asio::awaitable<Result<Listing>> list_folder(Side side, Walk::SideTree& side_tree, std::string path, bool follow,
                                             const std::vector<std::string>& exclude) {
  std::shared_ptr<TreeListing> tree;
  bool start = false;
  {
    std::lock_guard lock(side_tree.mutex);
    tree = side_tree.tree;
    if (!side_tree.started && ++side_tree.asked >= kTreeListingAfterFolders) side_tree.started = start = true;
  }
  if (start) {
    auto starting = TreeListing::start(side, side_tree.root, exclude);
    auto started = co_await std::move(starting);
    std::lock_guard lock(side_tree.mutex);
    side_tree.tree = started;
  }
  Result<Listing> listed;
  std::optional<Listing> known;
  if (tree) known = tree->folder(path);
  if (known) {
    auto settling = settle_listing(side, std::move(path), std::move(*known), follow);
    listed = co_await std::move(settling);
  } else {
    auto listing = list_dir(side, std::move(path), follow, listing_session(side_tree));
    listed = co_await std::move(listing);
  }
  if (listed) {
    auto opening = open_second_session(side, side_tree, *listed);
    co_await std::move(opening);
  }
  co_return listed;
}

// A folder stands where the source has a file or a link: --delete removes it with what it holds;
// without it the folder goes only when empty.
void make_way(CopyPlan& plan, const CopyOptions& options, const std::string& dest_path) {
  if (options.delete_) {
    plan.deletes.push_back(PlannedDelete{dest_path, true});
  } else {
    plan.clears.push_back(dest_path);
  }
}

void append_plan(CopyPlan& into, CopyPlan&& from) {
  const auto move_all = [](auto& to, auto& what) {
    if (to.empty()) {
      to = std::move(what);
      return;
    }
    to.insert(to.end(), std::make_move_iterator(what.begin()), std::make_move_iterator(what.end()));
  };
  move_all(into.dirs, from.dirs);
  move_all(into.files, from.files);
  move_all(into.links, from.links);
  move_all(into.deletes, from.deletes);
  move_all(into.clears, from.clears);
  move_all(into.skipped, from.skipped);
  move_all(into.targets, from.targets);
  move_all(into.leftovers, from.leftovers);
}

// Both sides' listings of one folder, at once (the destination's only when a folder stands there).
asio::awaitable<Result<std::pair<Listing, Listing>>> list_both(Walk& walk, std::string source_path,
                                                               std::string dest_path, bool dest_is_dir) {
  auto entering = walk.listings.acquire();
  auto entered = co_await std::move(entering);
  if (!entered) co_return fail(ErrorCode::Daemon, "copy cancelled before it finished");
  const bool follow = !walk.options.links;
  auto listing = async::bounded_fan_out<Result<Listing>>(dest_is_dir ? 2 : 1, 2, [&](std::size_t which) {
    if (which == 0) return list_folder(walk.source_side, walk.source_tree, source_path, follow, walk.options.exclude);
    return list_folder(walk.dest_side, walk.dest_tree, dest_path, false, walk.options.exclude);
  });
  auto lists = co_await std::move(listing);
  if (!lists[0]) co_return fail(lists[0].error());
  std::pair<Listing, Listing> both;
  both.first = std::move(*lists[0]);
  if (dest_is_dir) {
    if (!lists[1]) co_return fail(lists[1].error());
    both.second = std::move(*lists[1]);
  }
  co_return both;
}

asio::awaitable<Result<void>> walk_entry(Walk& walk, std::string source_path, std::string dest_path,
                                         std::string rel_path, PathMeta source_meta, PathMeta dest_meta,
                                         std::vector<std::string> ancestors, CopyPlan& plan) {
  const Side source_side = walk.source_side;
  const Side dest_side = walk.dest_side;
  const CopyOptions& options = walk.options;
  switch (source_meta.kind) {
    case EntryKind::File:
      if (rel_path.empty()) rel_path = base_name(dest_path);
      if (dest_meta.kind == EntryKind::Dir) make_way(plan, options, dest_path);
      plan.files.push_back(PlannedFile{source_side, source_path, dest_path, rel_path, source_meta.size, source_meta.mode,
                                       source_meta.mtime, decide(source_meta, dest_meta, options),
                                       dest_meta.kind == EntryKind::File ? dest_meta.mode : std::nullopt});
      co_return Result<void>{};
    case EntryKind::Symlink: {
      // Only with --links: the listing then reports links instead of following them.
      auto reading = read_link(source_side, source_path);
      auto text = co_await std::move(reading);
      if (!text) co_return fail(text.error());
      if (dest_meta.kind == EntryKind::Dir) make_way(plan, options, dest_path);
      if (dest_meta.kind == EntryKind::Symlink) {
        // The same link already there is left alone; only its own time follows the source's.
        auto reading_dest = read_link(dest_side, dest_path);
        auto there = co_await std::move(reading_dest);
        if (there && *there == *text) {
          if (source_meta.mtime && dest_meta.mtime != source_meta.mtime) {
            plan.links.push_back(PlannedLink{dest_path, std::move(*text), true, source_meta.mtime, true});
          }
          co_return Result<void>{};
        }
      }
      plan.links.push_back(
          PlannedLink{dest_path, std::move(*text), dest_meta.kind != EntryKind::Missing, source_meta.mtime});
      co_return Result<void>{};
    }
    case EntryKind::Missing:
    case EntryKind::Special:
      plan.skipped.push_back(side_label(source_side, source_path));
      co_return Result<void>{};
    case EntryKind::Dir: break;
  }
  std::string canonical;
  // A folder on this machine under Windows is resolved each time: the real path of a folder below a
  // resolved one need not be the joined text there (Windows spells it with '\\' and its own case).
  // Elsewhere a folder that is no link is its joined name.
  if (source_meta.is_link || ancestors.empty() || (!source_side && path_rule(nullptr) == PathRule::Windows)) {
    auto resolving = canonical_path(source_side, source_path);
    canonical = co_await std::move(resolving);
  } else {
    canonical = join_path(path_rule(source_side), ancestors.back(), base_name(source_path));
  }
  if (std::find(ancestors.begin(), ancestors.end(), canonical) != ancestors.end() || ancestors.size() > kMaxAncestors) {
    plan.skipped.push_back(fmt::format("{} (symlink loop)", side_label(source_side, source_path)));
    co_return Result<void>{};
  }
  ancestors.push_back(canonical);
  // A folder reached through a link is one the user named (the copy's own root); a link met below
  // it is replaced by the folder, never followed.
  const bool dest_is_dir = dest_meta.kind == EntryKind::Dir;
  plan.dirs.push_back(PlannedDir{dest_path, source_meta.mode, source_meta.mtime, dest_is_dir,
                                 dest_is_dir ? dest_meta.mtime : std::nullopt, dest_is_dir && dest_meta.is_link,
                                 !dest_is_dir && dest_meta.kind != EntryKind::Missing});

  if (walk.failed.load()) co_return Result<void>{};
  auto listing = list_both(walk, source_path, dest_path, dest_is_dir);
  auto listed = co_await std::move(listing);
  if (!listed) {
    walk.failed.store(true);
    co_return fail(listed.error());
  }
  Listing* children = &listed->first;
  // Both listings come sorted by name: a name is looked up by halving.
  const Listing& existing = listed->second;
  const auto find_name = [](const Listing& in, const std::string& name) -> const PathMeta* {
    auto at = std::lower_bound(in.begin(), in.end(), name, [](const auto& entry, const std::string& wanted) {
      return entry.first < wanted;
    });
    return at != in.end() && at->first == name ? &at->second : nullptr;
  };
  for (const auto& [name, meta] : existing) {
    if (!is_over_run_part(name) || !is_plain_segment(path_rule(dest_side), name)) continue;
    plan.leftovers.push_back(
        PlannedDelete{join_path(path_rule(dest_side), dest_path, name), meta.kind == EntryKind::Dir});
  }
  if (options.delete_ && dest_is_dir) {
    for (const auto& [name, meta] : existing) {
      // Partial names are the copies' own, never the user's: those of runs that are over go
      // with the leftovers above, the rest stay (a large file's run goes on from one, a live
      // run still writes one); a name that is not one plain segment never reaches a delete
      // command.
      if (find_name(*children, name) || name.ends_with(kPartSuffix) || !is_plain_segment(path_rule(dest_side), name)) {
        continue;
      }
      const std::string child_rel = rel_path.empty() ? name : fmt::format("{}/{}", rel_path, name);
      if (is_excluded(options.exclude, child_rel, meta.kind == EntryKind::Dir)) continue;
      plan.deletes.push_back(PlannedDelete{join_path(path_rule(dest_side), dest_path, name), meta.kind == EntryKind::Dir});
    }
  }
  // Records go to pieces appended in name order: files and skips are known now and go to the
  // current piece, each folder or link is walked at once below into a piece of its own.
  std::vector<CopyPlan> pieces(1);
  struct Deeper {
    std::size_t piece;
    std::string source;
    std::string dest;
    std::string rel;
    PathMeta meta;
    PathMeta dest_meta;
  };
  std::vector<Deeper> deeper;
  for (std::size_t index = 0; index < children->size(); ++index) {
    auto& [name, meta] = (*children)[index];
    CopyPlan& piece = pieces.back();
    const std::string child_rel = rel_path.empty() ? name : fmt::format("{}/{}", rel_path, name);
    const std::string child_source = join_path(path_rule(source_side), source_path, name);
    if (is_excluded(options.exclude, child_rel, meta.kind == EntryKind::Dir)) continue;
    // A name that is not one plain segment would land outside the destination folder (or, on
    // Windows, in a named stream or a device).
    if (!is_plain_segment(path_rule(source_side), name) || !is_plain_segment(path_rule(dest_side), name)) {
      piece.skipped.push_back(fmt::format("{} (unsafe name)", side_label(source_side, child_source)));
      continue;
    }
    if (meta.kind == EntryKind::Missing || meta.kind == EntryKind::Special) {
      const char* reason = meta.kind == EntryKind::Special ? "special file" : "broken symlink";
      piece.skipped.push_back(fmt::format("{} ({})", side_label(source_side, child_source), reason));
      continue;
    }
    // A link at the destination is replaced by what the source has there (as rsync does), never
    // written through: the entry keeps the link's own status.
    std::string child_dest = join_path(path_rule(dest_side), dest_path, name);
    PathMeta child_dest_meta;
    if (const PathMeta* found = find_name(existing, name)) child_dest_meta = *found;
    if (meta.kind == EntryKind::File) {
      if (child_dest_meta.kind == EntryKind::Dir) make_way(piece, options, child_dest);
      piece.files.push_back(PlannedFile{source_side, child_source, std::move(child_dest), child_rel, meta.size,
                                        meta.mode, meta.mtime, decide(meta, child_dest_meta, options),
                                        child_dest_meta.kind == EntryKind::File ? child_dest_meta.mode : std::nullopt});
      continue;
    }
    deeper.push_back(Deeper{pieces.size(), child_source, std::move(child_dest), child_rel, meta, child_dest_meta});
    pieces.emplace_back();  // the folder's or link's
    pieces.emplace_back();  // what follows it
  }
  auto walking = async::bounded_fan_out<Result<void>>(deeper.size(), deeper.size(), [&](std::size_t k) {
    Deeper& next = deeper[k];
    return walk_entry(walk, std::move(next.source), std::move(next.dest), std::move(next.rel), next.meta,
                      next.dest_meta, ancestors, pieces[next.piece]);
  });
  auto walked = co_await std::move(walking);
  for (auto& outcome : walked) {
    if (!outcome) co_return fail(outcome.error());
  }
  for (auto& piece : pieces) append_plan(plan, std::move(piece));
  co_return Result<void>{};
}

}  // namespace

Decision decide(const PathMeta& source, const PathMeta& dest, const CopyOptions& options) {
  if (dest.kind == EntryKind::Missing) return Decision::New;
  if (dest.kind != EntryKind::File) return Decision::Replace;
  if (options.all) return Decision::Replace;
  if (source.size != dest.size) return Decision::Replace;
  if (options.checksum) return Decision::Compare;
  if (!source.mtime) return Decision::Replace;
  if (dest.mtime && *dest.mtime == *source.mtime) return Decision::Unchanged;
  return Decision::Replace;
}

asio::awaitable<Result<void>> walk_tree(Side source_side, std::string source_path, Side dest_side,
                                        std::string dest_path, PathMeta source_meta, PathMeta dest_meta,
                                        const CopyOptions& options, CopyPlan& plan,
                                        std::shared_ptr<TreeListing> source_listing) {
  Walk walk{source_side, dest_side, options};
  walk.source_tree.root = source_path;
  if (source_listing) {
    walk.source_tree.tree = std::move(source_listing);
    walk.source_tree.started = true;
  }
  walk.dest_tree.root = dest_path;
  if (dest_side) walk.dest_tree.second = dest_side->rename_channel.get();
  CopyPlan walked;
  auto walking = walk_entry(walk, std::move(source_path), std::move(dest_path), "", source_meta, dest_meta, {}, walked);
  auto outcome = co_await std::move(walking);
  for (auto* side_tree : {&walk.source_tree, &walk.dest_tree}) {
    if (side_tree->opened) {
      auto closing = side_tree->opened->close();
      co_await std::move(closing);
    }
    if (!side_tree->tree) continue;
    auto stopping = side_tree->tree->stop();
    co_await std::move(stopping);
  }
  if (!outcome) co_return fail(outcome.error());
  append_plan(plan, std::move(walked));
  co_return Result<void>{};
}

}  // namespace pelk::transfer
