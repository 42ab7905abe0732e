/*
 * Carries out the parts of a copy plan that are not file contents, as separate steps that the copy
 * engine calls in a fixed order. Deletes and cleared folders come before any planned folder is
 * made, links and mode changes follow the files, and folder bits and times go last because the
 * earlier steps can alter them. The plan is only read here, and the one state shared with the rest
 * of the engine is the digest memo. A failed folder, link or mode ends its step at once, while
 * clearing collects its errors and setting folder attributes drops them.
 */
#include "engine/transfer/copy_apply.h"

#include <set>

#include <fmt/format.h>

#include "engine/transfer/copy_paths.h"
#include "engine/transfer/digest_memo.h"

namespace pelk::transfer {

// Recurses upwards until it meets a folder that exists, then makes the missing ones on the way
// back down. With only `a` present, `a/b/c` finds c and b missing, stops at a, then makes b and c.
// Something other than a folder at `path` is not removed: make_dir is still called and its result
// returned.
asio::awaitable<Result<void>> make_dirs(Side side, std::string path) {
  auto checking = stat_path(side, path);
  auto meta = co_await std::move(checking);
  if (!meta) co_return fail(meta.error());
  if (meta->kind == EntryKind::Dir) co_return Result<void>{};
  if (meta->kind == EntryKind::Missing) {
    const std::string parent = parent_path(path_rule(side), path);
    // A path that is its own parent would recurse without end, and "." and "/" are taken to exist.
    if (parent != path && parent != "." && parent != "/") {
      auto up = make_dirs(side, parent);
      if (auto made = co_await std::move(up); !made) co_return fail(made.error());
    }
  }
  auto making = make_dir(side, path);
  co_return co_await std::move(making);
}

asio::awaitable<Result<void>> apply_deletes(Side dest_side, const CopyPlan& plan) {
  DigestMemo& memo = digest_memo();
  if (!plan.deletes.empty()) {
    auto deleting = delete_entries(dest_side, plan.deletes);
    // The result is kept and checked only after the memo is updated: a delete that failed partway
    // may already have removed some entries, and their digests must not outlive them.
    const auto deleted = co_await std::move(deleting);
    const std::string place = memo_place(dest_side);
    for (const auto& entry : plan.deletes) {
      if (entry.is_dir) {
        // Takes the place alone, not the folder's path, because the plan entry does not say which
        // files lay under it.
        memo.forget_tree(place);
      } else {
        memo.forget_file(place, entry.path);
      }
    }
    if (!deleted) co_return fail(deleted.error());
  }
  co_return Result<void>{};
}

// Goes on after a failure, so that one folder that stays does not hold up the rest. The keys are
// the destination paths as planned, since the caller looks up files and links by them to drop what
// cannot be written.
asio::awaitable<std::map<std::string, Error>> clear_ways(Side dest_side, const CopyPlan& plan) {
  std::map<std::string, Error> blocked;
  for (const std::string& path : plan.clears) {
    auto removing = remove_empty_dir(dest_side, path);
    if (auto removed = co_await std::move(removing); !removed) blocked.emplace(path, removed.error());
  }
  co_return blocked;
}

// `blocked` must not be empty, as its first entry is read without a check. Only that entry's cause
// is given; the others are named without theirs.
Error blocked_error(Side dest_side, const std::map<std::string, Error>& blocked) {
  const auto& [first, cause] = *blocked.begin();
  std::string message = fmt::format("{} was not replaced: it is a folder where the source has a file or a link ({})",
                                    side_label(dest_side, first), cause.message);
  if (blocked.size() > 1) {
    std::string others;
    std::size_t named = 0;
    // At most ten further names are listed, though the count covers them all: 13 blocked folders
    // give the first with its cause, then "12 more" and ten names.
    for (auto it = std::next(blocked.begin()); it != blocked.end() && named < 10; ++it, ++named) {
      if (!others.empty()) others += ", ";
      others += side_label(dest_side, it->first);
    }
    message += fmt::format("; {} more: {}", blocked.size() - 1, others);
  }
  return error_with_hint(error_new(failure_code(dest_side), std::move(message)),
                         "only --delete replaces a folder that holds anything: copy again with --delete");
}

// Nothing here looks for a missing parent, so `plan.dirs` has to list a folder before those inside
// it. set_folder_attrs relies on the same order when it walks the list backwards.
asio::awaitable<Result<void>> make_planned_dirs(Side dest_side, const CopyPlan& plan,
                                                std::optional<std::uint32_t> mode) {
  for (const auto& dir : plan.dirs) {
    if (dir.existed) continue;
    // Never looser than the source folder while its contents arrive (a copy stopped halfway must
    // not leave a 700 folder open); writable by its owner until its own bits are set at the end.
    std::optional<std::uint32_t> perms;
    // A source folder of 0555 is made as 0755, so files can be written into it, and
    // set_folder_attrs later sets 0555. The mask also holds back setuid, setgid and sticky bits
    // until then. Under --mode neither step passes bits for a folder.
    if (!mode && dir.mode) perms = (*dir.mode & 0777u) | 0700u;
    if (dir.replaces_entry) {
      auto replacing = remove_file(dest_side, dir.dest_path);
      if (auto removed = co_await std::move(replacing); !removed) co_return fail(removed.error());
    }
    auto making = make_dir(dest_side, dir.dest_path, perms);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
  }

  co_return Result<void>{};
}

std::string link_change_line(Side dest_side, const PlannedLink& link) {
  return fmt::format("{} {} -> {}", link.replaces ? "~" : "+", side_label(dest_side, link.dest_path), link.target);
}

// Stops at the first link that cannot be made; those made before it stay counted and listed. Links
// that only get a new time are neither, which matches the count a dry run gives.
asio::awaitable<Result<void>> apply_links(Side dest_side, const CopyPlan& plan, CopyResult& result,
                                          std::vector<std::string>& changes) {
  for (const auto& link : plan.links) {
    if (link.retime_only) {
      // A time that cannot be set only costs this step again next time.
      if (link.mtime) {
        auto retiming = set_link_time(dest_side, link.dest_path, *link.mtime);
        co_await std::move(retiming);
      }
      continue;
    }
    auto making = make_link(dest_side, link.dest_path, link.target, link.mtime);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
    ++result.links;
    changes.push_back(link_change_line(dest_side, link));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_unchanged_modes(Side dest_side, const CopyPlan& plan, std::uint32_t mode) {
  for (const auto& file : plan.files) {
    if (file.decision != Decision::Unchanged) continue;
    // XOR leaves the bits that differ: 0664 against 0644 gives 0020, so the file is changed, while
    // equal bits give 0. The mask ignores anything above the permission bits. A file whose bits
    // are unknown is always set.
    if (file.dest_mode && ((*file.dest_mode ^ mode) & 07777u) == 0) continue;
    auto chmod = set_attrs(dest_side, file.dest_path, mode & 07777u, std::nullopt);
    if (auto set = co_await std::move(chmod); !set) co_return fail(set.error());
  }
  co_return Result<void>{};
}

// Must run after the last change inside these folders, since adding or removing an entry moves a
// folder's time. `written` holds indices into `plan.files`, so it has to come from a plan with the
// same file order.
asio::awaitable<void> set_folder_attrs(Side dest_side, const CopyPlan& plan, std::optional<std::uint32_t> mode,
                                       const std::vector<std::size_t>& written) {
  std::set<std::string> touched;
  const PathRule dest_rule = path_rule(dest_side);
  for (std::size_t i : written) touched.insert(parent_path(dest_rule, plan.files[i].dest_path));
  for (const auto& link : plan.links) {
    // Setting a link's own time leaves the entries of its folder as they were.
    if (!link.retime_only) touched.insert(parent_path(dest_rule, link.dest_path));
  }
  for (const auto& entry : plan.deletes) touched.insert(parent_path(dest_rule, entry.path));
  for (const auto& entry : plan.leftovers) touched.insert(parent_path(dest_rule, entry.path));
  for (const auto& path : plan.clears) touched.insert(parent_path(dest_rule, path));
  // A folder made (or a file removed to make way for it) changes the folder it is in.
  for (const auto& dir : plan.dirs) {
    if (!dir.existed) touched.insert(parent_path(dest_rule, dir.dest_path));
  }
  // Backwards, so that a folder is finished before the one that holds it: a parent's final bits
  // may take away the search permission needed to reach its children.
  for (auto it = plan.dirs.rbegin(); it != plan.dirs.rend(); ++it) {
    std::optional<std::uint32_t> dir_mode;
    if (!it->existed && !mode && it->mode) dir_mode = *it->mode;
    std::optional<std::uint32_t> time = it->mtime;
    // `dest_mtime` was read while planning, so equal times prove nothing for a folder touched
    // since; only an untouched one can be skipped.
    if (it->existed && it->dest_mtime == it->mtime && !touched.contains(it->dest_path)) time.reset();
    if (!dir_mode && !time) continue;
    auto setting = set_attrs(dest_side, it->dest_path, dir_mode, time, it->followed);
    // The result is dropped: a folder whose bits or time cannot be set does not fail the copy.
    co_await std::move(setting);
  }
}

}  // namespace pelk::transfer
