#include "engine/transfer/sudo_survey.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/watched.h"
#include "core/text/shell_quote.h"
#include "engine/files/file_helpers.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/digest_memo.h"
#include "engine/transfer/remote_hashes.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/tree_listing.h"

namespace pelk::transfer {
namespace {

// A folder of the plan with no planned folder above it, at its real path. Only the folder the user
// named is followed when it is a link there (the install follows it too); any other link stands
// where the install puts a folder of its own, so nothing below it counts.
struct SurveyRoot {
  std::string real;
  bool follow = false;
};

// The tree below one root as root lists it (GNU find, as a host's whole-tree listing does), after
// the root's own time (its first NUL-ended record), cut at the listing's bound: what does not list
// whole gives no folders. A root that is not there, or is a link where the install puts a folder,
// fails (exit 3): nothing stands below it for the copy.
std::string survey_script(const SurveyRoot& root) {
  const std::string q = script_path(root.real);
  const std::string guard = root.follow ? std::string() : fmt::format("[ -L {} ] && exit 3; ", q);
  return fmt::format(
      "{}cd -- {} 2>/dev/null || exit 3; {{ find . -maxdepth 0 -printf '%T@\\0' && "
      "find . -mindepth 1 -printf '%y %m %s %T@ %P\\0' || echo cut; }} | head -c {}",
      guard, q, kTreeListingMaxBytes);
}

// The whole seconds of find's "%T@".
std::optional<std::uint32_t> find_seconds(std::string_view text) {
  text = text.substr(0, text.find('.'));
  std::uint64_t secs = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (secs > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(secs);
}

// A listing's output, or none when it failed.
struct RootListing {
  async::Watched<bool> done{false};
  std::optional<std::string> output;
};

}  // namespace

struct SurveyListings {
  std::map<std::string, std::shared_ptr<RootListing>> by_root;
};

namespace {

asio::awaitable<void> run_root_listing(RemoteSide& side, SudoArg sudo, SurveyRoot root,
                                       std::shared_ptr<RootListing> listing) {
  auto listing_run = run_sudo_step_bytes(kRootCopyLimit, side, sudo, survey_script(root), {},
                                         fmt::format("stat {}", side_label(&side, root.real)));
  auto listed = co_await std::move(listing_run);
  if (listed) listing->output = std::move(*listed);
  listing->done.set(true);
}

struct Candidate {
  std::size_t file;  // index into the plan's files
  std::string real;
  std::optional<std::uint32_t> mtime;  // of what stands there
};

}  // namespace

asio::awaitable<Result<void>> survey_sudo_destination(SudoDestination& dest, const CopyOptions& options,
                                                      std::optional<std::uint32_t> mode, CopyPlan& plan,
                                                      DigestsByPath& digests, std::uint32_t listed_at,
                                                      const std::vector<ShadowSource>& shadows) {
  dest.listed_at = listed_at;
  if (!dest.existed || options.dry_run || mode || options.all || options.verify) co_return Result<void>{};
  RemoteSide& side = *dest.side;
  std::set<std::string> planned;
  for (const auto& dir : plan.dirs) planned.insert(without_trailing_slashes(dir.dest_path));
  std::vector<SurveyRoot> roots;
  for (const auto& dir : plan.dirs) {
    const std::string staged = without_trailing_slashes(dir.dest_path);
    if (planned.contains(parent_path(PathRule::Posix, staged)) || staged.find('\n') != std::string::npos) continue;
    if (!staged.starts_with(dest.staged)) continue;
    roots.push_back(SurveyRoot{real_of(dest, staged), staged == dest.staged});
  }

  // What stands below each root, by folder: the listing started beside the walk, else one now.
  TreeFolders found;
  std::map<std::string, std::optional<std::uint32_t>> root_times;
  for (const auto& root : roots) {
    std::optional<std::string> listed;
    const auto started = dest.listings ? dest.listings->by_root.find(root.real) : decltype(dest.listings->by_root.end()){};
    if (dest.listings && started != dest.listings->by_root.end()) {
      auto waiting = started->second->done.wait_until([](bool done) { return done; });
      co_await std::move(waiting);
      listed = started->second->output;
    } else {
      auto listing = run_sudo_step_bytes(kRootCopyLimit, side, dest.sudo, survey_script(root), {},
                                         fmt::format("stat {}", side_label(&side, root.real)));
      auto result = co_await std::move(listing);
      if (result) listed = std::move(*result);
    }
    if (!listed) continue;
    const auto first = listed->find('\0');
    if (first == std::string::npos) continue;
    auto folders = parse_tree_listing(std::string_view(*listed).substr(first + 1), root.real, PathRule::Posix);
    if (!folders) continue;
    found.merge(*folders);
    root_times[root.real] = find_seconds(std::string_view(*listed).substr(0, first));
  }
  if (found.empty()) co_return Result<void>{};

  for (const auto& [folder, entries] : found) {
    for (const auto& [name, meta] : entries) {
      std::string path = join_path(PathRule::Posix, folder, name);
      if (meta.kind == EntryKind::Dir) dest.standing[path] = meta;
      if (!is_over_run_part(name) || !is_plain_segment(name)) continue;
      if (path.find('\n') == std::string::npos) dest.leftovers.push_back(std::move(path));
    }
  }
  // A root that lists stands as a folder (a link only when the user named it), with its own time.
  for (const auto& [real, mtime] : root_times) dest.standing[real] = PathMeta{.mtime = mtime, .kind = EntryKind::Dir};

  // The files that stand there as regular files of the planned size: only their content can tell.
  DigestMemo& memo = digest_memo();
  const std::string dest_place = memo_place(&side);
  const bool trust_memo = !options.checksum;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& file = plan.files[i];
    if (file.decision != Decision::New || !file.dest_path.starts_with(dest.staged)) continue;
    std::string real = real_of(dest, file.dest_path);
    if (real.find('\n') != std::string::npos) continue;
    const auto folder = found.find(parent_path(PathRule::Posix, real));
    if (folder == found.end()) continue;
    const std::string name = base_name(real);
    for (const auto& [entry, meta] : folder->second) {
      if (entry != name) continue;
      if (meta.kind == EntryKind::File && meta.size == file.size) {
        candidates.push_back(Candidate{i, std::move(real), meta.mtime});
      }
      break;
    }
  }

  // The destination's digests: the memo's for a file as it was last seen, else root's.
  std::map<std::string, std::string> there;
  std::vector<std::string> to_hash;
  for (const auto& candidate : candidates) {
    std::optional<std::string> known;
    if (trust_memo && candidate.mtime) {
      known = memo.find(dest_place, candidate.real, plan.files[candidate.file].size, *candidate.mtime);
    }
    if (known) there[candidate.real] = std::move(*known);
    else to_hash.push_back(candidate.real);
  }
  if (!to_hash.empty()) {
    const HashInput input = hash_files_input(to_hash);
    auto hashing = run_sudo_step_bytes(kHostHashLimit, side, dest.sudo, hash_files_script(), input.stdin_bytes,
                                       fmt::format("hash {}", side_label(&side, dest.real)));
    auto hashed = co_await std::move(hashing);
    if (hashed) there.merge(parse_hash_output(*hashed, input));
  }

  // The sources' digests: the memo's, else read (a shadow's files as root, where they stand).
  std::map<Side, std::vector<std::string>> to_read;
  std::map<Side, std::map<std::string, std::string>> source_digests;
  std::vector<const PlannedFile*> in_shadows;
  for (const auto& candidate : candidates) {
    if (!there.contains(candidate.real)) continue;
    const PlannedFile& file = plan.files[candidate.file];
    std::string rel;
    if (shadow_of(shadows, file, rel)) {
      in_shadows.push_back(&file);
      continue;
    }
    std::optional<std::string> known;
    if (trust_memo && file.mtime) known = memo.find(memo_place(file.source_side), file.source_path, file.size, *file.mtime);
    if (known) source_digests[file.source_side][file.source_path] = std::move(*known);
    else to_read[file.source_side].push_back(file.source_path);
  }
  for (auto& [source_side, paths] : to_read) {
    auto hashing_source = sha256_files(source_side, paths);
    auto found_digests = co_await std::move(hashing_source);
    if (!found_digests) break;
    source_digests[source_side].merge(*found_digests);
  }
  if (!in_shadows.empty()) {
    auto hashing_shadows = shadow_digests(shadows, in_shadows, trust_memo, listed_at);
    std::map<std::string, std::string> found_digests = co_await std::move(hashing_shadows);
    for (const PlannedFile* file : in_shadows) {
      if (auto hit = found_digests.find(file->source_path); hit != found_digests.end()) {
        source_digests[file->source_side][file->source_path] = hit->second;
      }
    }
  }

  for (const auto& candidate : candidates) {
    PlannedFile& file = plan.files[candidate.file];
    const auto at_dest = there.find(candidate.real);
    const auto& table = source_digests[file.source_side];
    const auto at_source = table.find(file.source_path);
    if (at_dest == there.end() || at_source == table.end() || at_dest->second != at_source->second) continue;
    file.decision = Decision::Unchanged;
    digests[file.dest_path] = at_source->second;
    if (candidate.mtime) memo.remember(dest_place, candidate.real, file.size, *candidate.mtime, at_source->second, listed_at);
  }

  keep_receiving_dirs(dest, plan, [](const PlannedFile& file) { return file.decision != Decision::Unchanged; });
  co_return Result<void>{};
}

asio::awaitable<void> start_survey_listings(SudoDestination& dest, const std::vector<Endpoint>& srcs,
                                            const CopyOptions& options, std::optional<std::uint32_t> mode) {
  if (!dest.existed || options.dry_run || mode || options.all || options.verify || !dest.into) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto listings = std::make_shared<SurveyListings>();
  for (const auto& src : srcs) {
    // Where the plan will put the source: the folder itself for its contents ("DIR/."), else the
    // source's name below it. A name the plan resolves otherwise is listed when the survey finds
    // it is not among these.
    SurveyRoot root;
    if (is_contents_only(src.path)) {
      root = SurveyRoot{dest.real, true};
    } else {
      const std::string name = base_name(remote_open_path(src.path));
      if (!is_plain_segment(name)) continue;
      root = SurveyRoot{join_path(PathRule::Posix, dest.real, name), false};
    }
    if (root.real.find('\n') != std::string::npos || listings->by_root.contains(root.real)) continue;
    auto listing = std::make_shared<RootListing>();
    listings->by_root[root.real] = listing;
    asio::co_spawn(executor, run_root_listing(*dest.side, dest.sudo, root, listing), asio::detached);
  }
  dest.listings = std::move(listings);
}

asio::awaitable<void> end_survey_listings(SudoDestination& dest) {
  if (!dest.listings) co_return;
  for (auto& [root, listing] : dest.listings->by_root) {
    auto waiting = listing->done.wait_until([](bool done) { return done; });
    co_await std::move(waiting);
  }
}

}  // namespace pelk::transfer
