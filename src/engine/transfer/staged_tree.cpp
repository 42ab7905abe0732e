#include "engine/transfer/staged_tree.h"

#include "core/runtime.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_side.h"
#include "engine/transfer/side_ops.h"

namespace pelk::transfer {

std::string TreeStaging::final_text(std::string text) const {
  for (std::size_t at = text.find(staging); at != std::string::npos; at = text.find(staging, at + root.size())) {
    text.replace(at, staging.size(), root);
  }
  return text;
}

TreeStaging tree_staging(const CopyPlan& plan, Side dest_side) {
  TreeStaging staging;
  staging.side = dest_side;
  staging.root = plan.dirs.front().dest_path;
  staging.run = std::make_shared<const RunMark>();
  staging.staging = run_part_path(path_rule(dest_side), staging.root, staging.run->text());
  return staging;
}

CopyPlan plan_in_staging(const CopyPlan& plan, const TreeStaging& staging) {
  const auto moved = [&](std::string& path) {
    if (path.starts_with(staging.root)) path = staging.staging + path.substr(staging.root.size());
  };
  CopyPlan staged = plan;
  for (PlannedDir& dir : staged.dirs) moved(dir.dest_path);
  for (PlannedFile& file : staged.files) moved(file.dest_path);
  for (PlannedLink& link : staged.links) moved(link.dest_path);
  return staged;
}

asio::awaitable<Result<void>> remove_staging(const TreeStaging& staging) {
  auto removing = delete_entries(staging.side, {PlannedDelete{staging.staging, true}});
  co_return co_await std::move(removing);
}

asio::awaitable<Result<void>> put_staging_in_place(const TreeStaging& staging,
                                                   std::optional<std::uint32_t> root_mtime) {
  // Here nothing that took the name meanwhile is replaced; a host's rename replaces an empty
  // folder only (as the stream's unpacking does).
  if (staging.side) {
    auto renaming = rename_into_place(staging.side, staging.staging, staging.root);
    if (auto renamed = co_await std::move(renaming); !renamed) co_return fail(renamed.error());
  } else {
    auto renaming = run_blocking([from = staging.staging, to = staging.root] {
      return local_side::rename_no_replace_now(from, to);
    });
    if (auto renamed = co_await std::move(renaming); !renamed) co_return fail(renamed.error());
  }
  auto syncing = sync_folders(staging.side, {parent_path(path_rule(staging.side), staging.root)});
  co_await std::move(syncing);
  if (root_mtime) {
    auto retiming = set_attrs(staging.side, staging.root, std::nullopt, root_mtime);
    co_await std::move(retiming);
  }
  co_return Result<void>{};
}

}  // namespace pelk::transfer
