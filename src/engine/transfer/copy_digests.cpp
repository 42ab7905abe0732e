/*
 * Hashes files in parallel batches and uses the digests at two points of a copy: before writing,
 * to settle files still marked for comparison, and afterwards, to fill in or verify the result.
 * The `digests` table links the two. The comparison puts source digests in it, the transfers add
 * theirs, and the last step hashes only what is still absent. That table is keyed by destination
 * path, whereas a batch returns digests under the paths it was given, so each caller maps one to
 * the other.
 */
#include "engine/transfer/copy_digests.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/digest_memo.h"
#include "engine/transfer/sha256_stream.h"

namespace pelk::transfer {
namespace {

// Cuts the list into consecutive runs, one for each kHashSliceMin paths but at least one and at
// most kHashSlices. No paths give a single empty slice.
std::vector<std::vector<std::string>> hash_slices(std::vector<std::string> paths) {
  const std::size_t count = std::clamp<std::size_t>(paths.size() / kHashSliceMin, 1, kHashSlices);
  std::vector<std::vector<std::string>> slices(count);
  // Rounded up, so that `i / each` stays below `count`: 10 paths in 4 slices give 3 each, filled
  // as 3, 3, 3 and 1. Rounded down to 2, the ninth path would land in a fifth slice.
  const std::size_t each = (paths.size() + count - 1) / count;
  for (std::size_t i = 0; i < paths.size(); ++i) slices[i / each].push_back(std::move(paths[i]));
  return slices;
}

}  // namespace

asio::awaitable<Result<std::map<std::string, std::string>>> sha256_files(Side side, std::vector<std::string> paths) {
  auto slices = hash_slices(std::move(paths));
  // Moves its slice out, so an index can be used only once. It refers to `slices` in this
  // coroutine's frame, which outlives the tasks because they are awaited below.
  const auto make_task = [&](std::size_t i) { return sha256_batch(side, std::move(slices[i])); };
  auto hashing =
      async::bounded_fan_out<Result<std::map<std::string, std::string>>>(slices.size(), slices.size(), make_task);
  auto found = co_await std::move(hashing);
  std::map<std::string, std::string> out;
  for (auto& part : found) {
    // One failed batch fails the whole call, and the digests of the other batches are dropped.
    if (!part) co_return fail(part.error());
    out.merge(*part);
  }
  co_return out;
}

// Takes every file marked Compare, which includes those the note of recent copies marked without
// --checksum. All hashing is done before the first decision changes, so an error leaves the plan
// as it was.
asio::awaitable<Result<void>> compare_by_digest(CopyPlan& plan, Side dest_side, DigestsByPath& digests) {
  {
    // Grouped by side because the sources of one copy may lie on several hosts, and a batch hashes
    // on one side only.
    std::map<Side, std::vector<std::string>> sources;
    std::vector<std::string> dests;
    for (const auto& file : plan.files) {
      if (file.decision != Decision::Compare) continue;
      sources[file.source_side].push_back(file.source_path);
      dests.push_back(file.dest_path);
    }
    if (!dests.empty()) {
      auto hashing_dest = sha256_files(dest_side, dests);
      auto dest_digests = co_await std::move(hashing_dest);
      if (!dest_digests) co_return fail(dest_digests.error());
      std::map<Side, std::map<std::string, std::string>> source_digests;
      for (auto& [side, paths] : sources) {
        auto hashing = sha256_files(side, paths);
        auto found = co_await std::move(hashing);
        if (!found) co_return fail(found.error());
        source_digests[side] = std::move(*found);
      }
      for (auto& file : plan.files) {
        if (file.decision != Decision::Compare) continue;
        const auto& table = source_digests[file.source_side];
        const auto src = table.find(file.source_path);
        const auto dst = dest_digests->find(file.dest_path);
        // A digest missing on either side means Replace: a file that could not be hashed is copied
        // again, not taken as equal.
        file.decision = src != table.end() && dst != dest_digests->end() && src->second == dst->second
                            ? Decision::Unchanged
                            : Decision::Replace;
        // Recorded whatever the decision, so result_digests need not hash this source again. For a
        // replaced file, a digest from its transfer overwrites it.
        if (src != table.end()) digests[file.dest_path] = src->second;
      }
    }
  }

  co_return Result<void>{};
}

// Runs after the files are in place. It hashes sources, not destinations, to complete `digests`,
// so that a verification compares what was written with what was read.
asio::awaitable<Result<void>> result_digests(const CopyPlan& plan, Side dest_side, const DigestNeeds& needs,
                                             DigestsByPath& digests, CopyResult& result) {
  DigestMemo& memo = digest_memo();
  if (needs.single_file || needs.tree || needs.verify) {
    const auto hash_start = std::chrono::steady_clock::now();
    std::map<Side, std::vector<const PlannedFile*>> missing;
    digests.reserve(plan.files.size());
    for (const auto& file : plan.files) {
      if (digests.contains(file.dest_path)) continue;
      // A file left alone because its size and time match is taken to hold the same bytes as
      // before; a digest of it from an earlier copy at that size and time stands for it.
      if (needs.use_memo && file.decision == Decision::Unchanged && file.mtime) {
        if (auto known = memo.find(memo_place(file.source_side), file.source_path, file.size, *file.mtime)) {
          digests[file.dest_path] = std::move(*known);
          continue;
        }
      }
      // The pointers stay valid because `plan` is const here and its file list cannot grow.
      missing[file.source_side].push_back(&file);
    }
    for (auto& [side, files] : missing) {
      std::vector<std::string> paths;
      for (const auto* file : files) paths.push_back(file->source_path);
      auto hashing = sha256_files(side, paths);
      auto found = co_await std::move(hashing);
      if (!found) co_return fail(found.error());
      const std::string place = memo_place(side);
      for (const auto* file : files) {
        auto hit = found->find(file->source_path);
        // A source that could not be hashed stays out of `digests`. That alone is no error, but it
        // leaves the tree digest unset and makes a verification count the file as differing.
        if (hit == found->end()) continue;
        digests[file->dest_path] = hit->second;
        if (file->mtime) memo.remember(place, file->source_path, file->size, *file->mtime, hit->second, needs.listed_at);
      }
    }
    // Added to the caller's figure, not stored over it. It covers the memo lookups and the hashing
    // of sources, not the verification below.
    if (needs.hash_ms) {
      const auto spent = std::chrono::steady_clock::now() - hash_start;
      *needs.hash_ms += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
    }
  }
  if (needs.single_file) {
    // Reads the first file without a check, so `single_file` may be set only for a plan that holds
    // one.
    if (auto hit = digests.find(plan.files[0].dest_path); hit != digests.end()) result.sha256 = hit->second;
  }
  if (needs.tree) {
    // The pairs are views into `plan` and `digests`, so neither may change until the tree digest
    // is computed.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(plan.files.size());
    bool complete = true;
    for (const auto& file : plan.files) {
      auto hit = digests.find(file.dest_path);
      if (hit == digests.end()) {
        // One absent digest gives up the tree digest altogether, since one made from the remaining
        // files would describe a different tree.
        complete = false;
        break;
      }
      pairs.emplace_back(file.rel_path, hit->second);
    }
    if (complete) result.tree_sha256 = tree_sha256(std::move(pairs));
  }
  // Covers the unchanged files as well as those just written. A plan without files skips this, and
  // `verified` is not set.
  if (needs.verify && !plan.files.empty()) {
    std::vector<std::string> paths;
    for (const auto& file : plan.files) paths.push_back(file.dest_path);
    auto hashing = sha256_files(dest_side, paths);
    auto fresh = co_await std::move(hashing);
    if (!fresh) co_return fail(fresh.error());
    // A file that differs is named by its path inside the copied tree, after the host's name when
    // the destination is a host's.
    std::vector<std::string> differing;
    for (const auto& file : plan.files) {
      auto recorded = digests.find(file.dest_path);
      auto now = fresh->find(file.dest_path);
      // A digest missing from either table counts as a difference, so `verified` is set only when
      // every file was hashed and matched.
      if (recorded == digests.end() || now == fresh->end() || recorded->second != now->second) {
        differing.push_back(side_label(dest_side, file.rel_path));
      }
    }
    if (!differing.empty()) {
      std::string named;
      // Names at most ten files, while the message counts them all: 12 differing files read as "12
      // file(s)" followed by ten names.
      for (std::size_t i = 0; i < differing.size() && i < 10; ++i) {
        if (i > 0) named += ", ";
        named += differing[i];
      }
      // After a copy that already compared content, "copy again with -c" would send the user round
      // in a circle: only the disk is left to look at.
      std::string hint = "check the destination disk (df -h) and filesystem";
      if (!needs.checksum) hint = "copy again with -c (compares content, not size+mtime); if it persists, " + hint;
      co_return fail(error_with_hint(
          error_new(ErrorCode::Remote, fmt::format("verification failed for {} file(s): {}", differing.size(), named)),
          std::move(hint)));
    }
    result.verified = true;
  }
  co_return Result<void>{};
}

}  // namespace pelk::transfer
