/*
 * Splits the written files of a settled plan between the staging and root's install.
 * hand_to_install records, under each staged destination path, where a file on the destination's
 * side can be read; leave_to_install later looks those entries up and hashes the sources they
 * name. So the second needs the first to have run on the same plan, and an index without an entry
 * is an internal error.
 */
#include "engine/transfer/sudo_within_host.h"

#include <fmt/format.h>

#include "engine/transfer/copy_digests.h"
#include "engine/transfer/copy_paths.h"

namespace pelk::transfer {

void hand_to_install(SudoDestination& dest, CopyPlan& plan) {
  for (const PlannedFile& file : plan.files) {
    if (file.decision != Decision::Unchanged && file.source_side == dest.side) {
      dest.read_from[file.dest_path] = file.source_path;
    }
  }
  if (dest.read_from.empty()) return;
  // A folder stays in staging only for a file that is still written there: neither Unchanged nor
  // just put in read_from. The map must therefore be complete before this call.
  keep_receiving_dirs(dest, plan, [&](const PlannedFile& file) {
    return file.decision != Decision::Unchanged && !dest.read_from.contains(file.dest_path);
  });
}

asio::awaitable<Result<std::map<std::string, std::string>>> leave_to_install(const SudoDestination& dest,
                                                                            const CopyPlan& plan,
                                                                            const std::vector<std::size_t>& indices) {
  std::vector<std::string> sources;
  sources.reserve(indices.size());
  for (std::size_t i : indices) {
    const PlannedFile& file = plan.files[i];
    const auto read = dest.read_from.find(file.dest_path);
    if (read == dest.read_from.end()) {
      co_return fail(ErrorCode::Internal,
                     fmt::format("{} was not handed to the install", side_label(dest.side, real_of(dest, file.dest_path))));
    }
    sources.push_back(read->second);
  }
  auto hashing = sha256_files(dest.side, sources);
  auto found = co_await std::move(hashing);
  if (!found) co_return fail(found.error());
  std::map<std::string, std::string> digests;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const PlannedFile& file = plan.files[indices[k]];
    const auto digest = found->find(sources[k]);
    // The hashes come keyed by source path and are keyed again by destination path here. A missing
    // one fails the copy only when others were found; if none came back at all, the result is an
    // empty map.
    if (digest != found->end()) {
      digests[file.dest_path] = digest->second;
    } else if (!found->empty()) {
      // Hashed as the files it stands beside were, had it been there: it went after it was staged.
      co_return fail(ErrorCode::Remote, fmt::format("copy to {} failed: {}: no such file",
                                                    side_label(dest.side, real_of(dest, file.dest_path)), sources[k]));
    }
  }
  co_return digests;
}

}  // namespace pelk::transfer
