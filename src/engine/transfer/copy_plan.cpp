#include "engine/transfer/copy_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/transfer/copy_paths.h"

namespace pelk::transfer {
namespace {

// Deeper than this, a chain of folders is taken for a loop of links.
constexpr std::size_t kMaxAncestors = 256;

asio::awaitable<Result<void>> walk_entry(Side source_side, std::string source_path, Side dest_side,
                                         std::string dest_path, std::string rel_path, PathMeta source_meta,
                                         PathMeta dest_meta, std::vector<std::string> ancestors,
                                         const CopyOptions& options, CopyPlan& plan) {
  switch (source_meta.kind) {
    case EntryKind::File:
      if (rel_path.empty()) rel_path = base_name(dest_path);
      plan.files.push_back(PlannedFile{source_side, source_path, dest_path, rel_path, source_meta.size, source_meta.mode,
                                       source_meta.mtime, decide(source_meta, dest_meta, options),
                                       dest_meta.kind == EntryKind::File ? dest_meta.mode : std::nullopt});
      co_return Result<void>{};
    case EntryKind::Symlink: {
      // Only with --links: the listing then reports links instead of following them.
      auto reading = read_link(source_side, source_path);
      auto text = co_await std::move(reading);
      if (!text) co_return fail(text.error());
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
  // A folder here is resolved each time: the real path of a folder below a resolved one need not
  // be the joined text (Windows spells it with '\\' and its own case).
  if (source_meta.is_link || ancestors.empty() || !source_side) {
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
                                 dest_meta.kind == EntryKind::Symlink});

  std::map<std::string, PathMeta> existing;
  if (dest_is_dir) {
    auto listing = list_dir(dest_side, dest_path, false);
    auto listed = co_await std::move(listing);
    if (!listed) co_return fail(listed.error());
    for (auto& [name, meta] : *listed) existing[name] = meta;
  }
  auto listing = list_dir(source_side, source_path, !options.links);
  auto children = co_await std::move(listing);
  if (!children) co_return fail(children.error());
  if (options.delete_ && dest_is_dir) {
    std::set<std::string> names;
    for (const auto& child : *children) names.insert(child.first);
    for (const auto& [name, meta] : existing) {
      // Partial files of interrupted transfers stay for the next run; a name that is not one
      // plain segment never reaches a delete command.
      if (names.contains(name) || name.ends_with(kPartSuffix) || !is_plain_segment(path_rule(dest_side), name)) continue;
      const std::string child_rel = rel_path.empty() ? name : fmt::format("{}/{}", rel_path, name);
      if (is_excluded(options.exclude, child_rel, meta.kind == EntryKind::Dir)) continue;
      plan.deletes.push_back(PlannedDelete{join_path(path_rule(dest_side), dest_path, name), meta.kind == EntryKind::Dir});
    }
  }
  for (auto& [name, meta] : *children) {
    const std::string child_rel = rel_path.empty() ? name : fmt::format("{}/{}", rel_path, name);
    const std::string child_source = join_path(path_rule(source_side), source_path, name);
    // A name that is not one plain segment would land outside the destination folder (or, on
    // Windows, in a named stream or a device).
    if (!is_plain_segment(path_rule(source_side), name) || !is_plain_segment(path_rule(dest_side), name)) {
      plan.skipped.push_back(fmt::format("{} (unsafe name)", side_label(source_side, child_source)));
      continue;
    }
    if (is_excluded(options.exclude, child_rel, meta.kind == EntryKind::Dir)) continue;
    if (meta.kind == EntryKind::Missing || meta.kind == EntryKind::Special) {
      const char* reason = meta.kind == EntryKind::Special ? "special file" : "broken symlink";
      plan.skipped.push_back(fmt::format("{} ({})", side_label(source_side, child_source), reason));
      continue;
    }
    // A link at the destination is replaced by what the source has there (as rsync does), never
    // written through: the entry keeps the link's own status.
    std::string child_dest = join_path(path_rule(dest_side), dest_path, name);
    PathMeta child_dest_meta;
    if (auto found = existing.find(name); found != existing.end()) child_dest_meta = found->second;
    auto walking = walk_entry(source_side, child_source, dest_side, child_dest, child_rel, meta, child_dest_meta,
                             ancestors, options, plan);
    if (auto walked = co_await std::move(walking); !walked) co_return fail(walked.error());
  }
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
                                        const CopyOptions& options, CopyPlan& plan) {
  auto walking = walk_entry(source_side, std::move(source_path), dest_side, std::move(dest_path), "", source_meta,
                            dest_meta, {}, options, plan);
  co_return co_await std::move(walking);
}

}  // namespace pelk::transfer
