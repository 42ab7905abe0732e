/*
 * Lets a new folder tree be built under a name of this run's own and appear under its final name
 * in one rename. is_fresh_tree() tells whether a plan qualifies, tree_staging() chooses the names,
 * and plan_in_staging() turns the plan's destinations to them. take_left_parts() then saves what
 * earlier runs left before the copying, and put_staging_in_place() ends a good run.
 * remove_staging() clears up the staging folder, or leaves it where a later run can use its large
 * files.
 */
#include "engine/transfer/staged_tree.h"

#include <algorithm>

#include "core/runtime.h"
#include "engine/transfer/copy_apply.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_side.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"

namespace pelk::transfer {

bool is_fresh_tree(const CopyPlan& plan, std::size_t sources, std::size_t dir_sources) {
  if (sources != 1 || dir_sources != 1 || plan.dirs.empty() || !plan.deletes.empty() || !plan.clears.empty()) {
    return false;
  }
  // The first planned folder is taken as the tree's root; the check above made sure there is one.
  const PlannedDir& root = plan.dirs.front();
  return !root.existed && !root.followed;
}

// Turns staging names in a text back into final ones: with root /d/t and staging /d/t.x,
// "/d/t.x/a" reads "/d/t/a". The search goes on behind the inserted root, so replaced text is not
// scanned again. The staging name must not be empty, as an empty one is found everywhere.
std::string TreeStaging::final_text(std::string text) const {
  for (std::size_t at = text.find(staging); at != std::string::npos; at = text.find(staging, at + root.size())) {
    text.replace(at, staging.size(), root);
  }
  return text;
}

// Needs a plan with at least one folder, which is_fresh_tree() has checked. The run's mark goes
// into the staging name and is kept with it.
TreeStaging tree_staging(const CopyPlan& plan, Side dest_side) {
  TreeStaging staging;
  staging.side = dest_side;
  staging.root = plan.dirs.front().dest_path;
  staging.replaces_entry = plan.dirs.front().replaces_entry;
  staging.run = std::make_shared<const RunMark>();
  staging.staging = run_part_path(path_rule(dest_side), staging.root, staging.run->text());
  return staging;
}

CopyPlan plan_in_staging(const CopyPlan& plan, const TreeStaging& staging) {
  const auto moved = [&](std::string& path) {
    // Swaps only the leading root: /d/t/a/b becomes the staging name followed by /a/b, and the
    // root itself becomes the staging name.
    if (path.starts_with(staging.root)) path = staging.staging + path.substr(staging.root.size());
  };
  CopyPlan staged = plan;
  for (PlannedDir& dir : staged.dirs) moved(dir.dest_path);
  for (PlannedFile& file : staged.files) moved(file.dest_path);
  for (PlannedLink& link : staged.links) moved(link.dest_path);
  // Nothing stands under the staging name; what stands under the final one goes at the end.
  if (!staged.dirs.empty()) staged.dirs.front().replaces_entry = false;
  return staged;
}

namespace {

// Whether any file is big enough for its partial copy to be worth keeping for a later run.
bool holds_large_file(const CopyPlan& plan) {
  return std::any_of(plan.files.begin(), plan.files.end(),
                     [](const PlannedFile& file) { return file.size >= kResumeMinSize; });
}

}  // namespace

asio::awaitable<void> remove_staging(const TreeStaging& staging, const CopyPlan& staged, bool whole) {
  // Unless all of it must go, a staging folder with a large file planned stays, for
  // take_left_parts() to find next time.
  if (!whole && holds_large_file(staged)) co_return;
  auto removing = delete_run_parts(staging.side, {PlannedDelete{staging.staging, true}});
  co_await std::move(removing);
}

asio::awaitable<Result<void>> take_left_parts(const TreeStaging& staging, const CopyPlan& staged,
                                              std::optional<std::uint32_t> mode) {
  auto finding = over_run_leftovers(staging.side, staging.root);
  std::vector<PlannedDelete> left = co_await std::move(finding);
  if (left.empty()) co_return Result<void>{};
  const bool folders = std::any_of(left.begin(), left.end(), [](const PlannedDelete& entry) { return entry.is_dir; });
  if (folders && holds_large_file(staged)) {
    // The folders must stand before the loop, since the parts it takes are moved into them.
    auto making = make_planned_dirs(staging.side, staged, mode);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
    const PathRule rule = path_rule(staging.side);
    for (const PlannedFile& file : staged.files) {
      if (file.size < kResumeMinSize) continue;
      // The path below the staging folder with its leading slash, so it can be added to any older
      // staging folder's path to find the same file there.
      const std::string below = file.dest_path.substr(staging.staging.size());
      for (const PlannedDelete& folder : left) {
        if (!folder.is_dir) continue;
        auto taking = take_left_part(staging.side, folder.path + below, part_path(rule, file.dest_path));
        // The first folder that yields a part wins; what the others hold of this file goes with
        // the delete below.
        if (co_await std::move(taking)) break;
      }
    }
  }
  // Those staging folders, and anything else runs now over left for the tree's name, go; never one
  // that may still be written.
  auto removing = delete_run_parts(staging.side, std::move(left));
  // The result is dropped: leftovers that cannot be deleted do not stop the copy.
  co_await std::move(removing);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> put_staging_in_place(const TreeStaging& staging,
                                                   std::optional<std::uint32_t> root_mtime) {
  // Here nothing that took the name meanwhile is replaced; a host's rename replaces an empty
  // folder only (as the stream's unpacking does).
  if (staging.replaces_entry) {
    // The old entry goes only now, when the tree is complete; if it cannot be removed, the staging
    // folder is not renamed.
    auto removing = remove_file(staging.side, staging.root);
    if (auto removed = co_await std::move(removing); !removed) co_return fail(removed.error());
  }
  if (staging.side) {
    auto renaming = rename_into_place(staging.side, staging.staging, staging.root);
    if (auto renamed = co_await std::move(renaming); !renamed) co_return fail(renamed.error());
  } else {
    auto renaming = run_blocking([from = staging.staging, to = staging.root] {
      return local_side::rename_no_replace_now(from, to);
    });
    if (auto renamed = co_await std::move(renaming); !renamed) co_return fail(renamed.error());
  }
  // The rename is a change to the parent folder, so that is the folder to sync.
  auto syncing = sync_folders(staging.side, {parent_path(path_rule(staging.side), staging.root)});
  co_await std::move(syncing);
  if (root_mtime) {
    // Done last, on the final name. A time that cannot be set does not fail a tree that is already
    // in place.
    auto retiming = set_attrs(staging.side, staging.root, std::nullopt, root_mtime);
    co_await std::move(retiming);
  }
  co_return Result<void>{};
}

}  // namespace pelk::transfer
