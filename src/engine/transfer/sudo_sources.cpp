/*
 * Decides, for files planned out of staged shadows, whether a copy needs their bytes or only their
 * digests, and gets each from the source as root. The lookups go through one mapping: a planned
 * path is matched to its shadow, and the rest of the path is put behind the shadow's source path.
 * settle_shadow_sources runs on a finished plan and works in two rounds, digests first, then
 * content, because a file whose digest could not be had joins those to fill.
 * remember_shadow_digests comes after the copy and feeds the digest memo that shadow_digests asks
 * next time.
 */
#include "engine/transfer/sudo_sources.h"

#include <fmt/format.h>

#include "engine/transfer/copy_sudo.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/digest_memo.h"
#include "engine/transfer/remote_hashes.h"
#include "engine/transfer/sudo_source_scripts.h"

namespace pelk::transfer {
namespace {

// An empty root must be refused first, as it would otherwise match every absolute path. With root
// "/s/t", "/s/t/x" gives "/x" while "/s/tu/x" is turned down, since a slash has to follow the
// root; so a root must come without a trailing slash. `rel` is left alone when nothing matches.
bool below(const std::string& path, const std::string& root, std::string& rel) {
  if (root.empty()) return false;
  if (path == root) {
    rel.clear();
    return true;
  }
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    rel = path.substr(root.size());
    return true;
  }
  return false;
}

}  // namespace

// The first match in list order wins. The result points into `shadows`, so the vector must not
// change while it is in use.
const ShadowSource* shadow_of(const std::vector<ShadowSource>& shadows, const PlannedFile& file, std::string& rel) {
  for (const auto& shadow : shadows) {
    if (file.source_side != shadow.side) continue;
    if (below(file.source_path, shadow.staged, rel) || below(file.source_path, shadow.resolved, rel)) return &shadow;
  }
  return nullptr;
}

asio::awaitable<std::map<std::string, std::string>> shadow_digests(const std::vector<ShadowSource>& shadows,
                                                                   const std::vector<const PlannedFile*>& files,
                                                                   bool trust_memo, std::uint32_t listed_at) {
  DigestMemo& memo = digest_memo();
  std::map<std::string, std::string> out;
  // By shadow: the files' paths in the source, for those the memo does not know.
  std::map<const ShadowSource*, std::vector<std::pair<const PlannedFile*, std::string>>> to_read;
  for (const PlannedFile* file : files) {
    std::string rel;
    const ShadowSource* shadow = shadow_of(shadows, *file, rel);
    if (!shadow) continue;
    // With source "/etc/app" and rel "/a.conf" this is "/etc/app/a.conf"; for a shadow of a single
    // file rel is empty and the source path stands as it is.
    std::string real = shadow->source + rel;
    if (trust_memo && file->mtime) {
      if (auto known = memo.find(memo_place(shadow->side), real, file->size, *file->mtime)) {
        out[file->source_path] = std::move(*known);
        continue;
      }
    }
    to_read[shadow].emplace_back(file, std::move(real));
  }
  // One root step for each shadow reads all its unknown files together.
  for (const auto& [shadow, wanted] : to_read) {
    std::vector<std::string> paths;
    for (const auto& [file, real] : wanted) paths.push_back(real);
    const HashInput input = hash_files_input(paths);
    auto hashing = run_sudo_step_bytes(kHostHashLimit, *shadow->side, shadow->sudo, hash_files_script(),
                                       input.stdin_bytes, fmt::format("hash {}", side_label(shadow->side, shadow->source)));
    auto hashed = co_await std::move(hashing);
    // A failed step is no error here: its files just stay out of the result, and the caller
    // decides what that means.
    if (!hashed) continue;
    const std::map<std::string, std::string> found = parse_hash_output(*hashed, input);
    const std::string place = memo_place(shadow->side);
    for (const auto& [file, real] : wanted) {
      const auto digest = found.find(real);
      if (digest == found.end()) continue;
      out[file->source_path] = digest->second;
      if (file->mtime) memo.remember(place, real, file->size, *file->mtime, digest->second, listed_at);
    }
  }
  co_return out;
}

asio::awaitable<Result<void>> settle_shadow_sources(const std::vector<ShadowSource>& shadows,
                                                    const CopyOptions& options, CopyPlan& plan, DigestsByPath& digests,
                                                    std::uint32_t listed_at) {
  if (shadows.empty()) co_return Result<void>{};
  std::vector<const PlannedFile*> unread;
  std::map<const ShadowSource*, std::vector<const PlannedFile*>> to_fill;
  for (const auto& file : plan.files) {
    std::string rel;
    const ShadowSource* shadow = shadow_of(shadows, file, rel);
    if (!shadow) continue;
    // A New file is read in a real copy but not in a dry run, where it falls through both
    // branches; a Compare file is read in either.
    const bool read = file.decision == Decision::Compare || (file.decision != Decision::Unchanged && !options.dry_run);
    if (read && shadow->listed && shadow->filled.contains(rel)) continue;
    if (read) {
      // A digest already there, such as one the destination survey found, spares the file a second
      // read.
      to_fill[shadow].push_back(&file);
    } else if (file.decision == Decision::Unchanged && !digests.contains(file.dest_path)) {
      unread.push_back(&file);
    }
  }
  // --checksum and --verify ask for the bytes as they are now.
  auto hashing = shadow_digests(shadows, unread, !options.checksum && !options.verify, listed_at);
  const std::map<std::string, std::string> found = co_await std::move(hashing);
  for (const PlannedFile* file : unread) {
    const auto digest = found.find(file->source_path);
    if (digest != found.end()) {
      digests[file->dest_path] = digest->second;
    } else if (!options.dry_run) {
      // The lookup cannot fail here, as only files with a shadow were put in `unread`.
      std::string rel;
      const ShadowSource* shadow = shadow_of(shadows, *file, rel);
      if (!shadow->listed || !shadow->filled.contains(rel)) to_fill[shadow].push_back(file);
    }
  }
  for (const auto& [shadow, files] : to_fill) {
    std::string list;
    for (const PlannedFile* file : files) {
      // A listed source's by their paths below it, as the fill makes them below its top folder.
      std::string rel;
      if (shadow->listed) shadow_of(shadows, *file, rel);
      list += shadow->listed ? rel : file->source_path;
      list += '\0';
    }
    // Built before `list` is moved into the step below, because stdin_expect_of still has to see
    // the whole list.
    const std::string script =
        shadow->listed
            ? listed_fill_script(shadow->source, shadow->staged, shadow->uid, shadow->gid, stdin_expect_of(list))
            : shadow_fill_script(shadow->source, shadow->staged, shadow->uid, shadow->gid);
    auto filling = run_sudo_step_bytes(kRootCopyLimit, *shadow->side, shadow->sudo, script, std::move(list),
                                       fmt::format("read {}", side_label(shadow->side, shadow->source)));
    auto filled = co_await std::move(filling);
    // The first shadow that fails ends the settling, and the ones after it stay unfilled.
    if (!filled) co_return fail(filled.error());
    note_loosened(*shadow->side, *filled, {{shadow->staged, shadow->resolved}});
  }
  co_return Result<void>{};
}

void remember_shadow_digests(const std::vector<ShadowSource>& shadows, const CopyPlan& plan,
                             const DigestsByPath& digests, std::uint32_t listed_at) {
  DigestMemo& memo = digest_memo();
  for (const auto& file : plan.files) {
    std::string rel;
    const ShadowSource* shadow = shadow_of(shadows, file, rel);
    const auto digest = digests.find(file.dest_path);
    // Tested before `rel` is used, which means nothing without a shadow; a file without a time has
    // no key in the memo.
    if (!shadow || !file.mtime || digest == digests.end()) continue;
    memo.remember(memo_place(shadow->side), shadow->source + rel, file.size, *file.mtime, digest->second, listed_at);
  }
}

}  // namespace pelk::transfer
