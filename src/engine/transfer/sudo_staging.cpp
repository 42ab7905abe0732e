#include "engine/transfer/sudo_staging.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/environment_text.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_sudo.h"
#include "engine/transfer/sudo_sources.h"
#include "engine/transfer/sudo_survey.h"
#include "engine/transfer/sudo_within_host.h"
#include "engine/transfer/tree_listing.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk::transfer {
namespace {

// The road of one file at a time, for tests that hold the bulk road to it.
bool one_by_one() {
  const auto set = environment_text("PELK_SUDO_FILE_BY_FILE");
  return set && !set->empty();
}

// What a copy through sudo keeps beside the job.
struct SudoRun {
  CopyPlan plan;
  DigestsByPath digests;
  StagingDirs staging;
  std::vector<StagedSource> staged_sources;
  std::vector<ShadowSource> shadows;
  std::optional<SudoDestination> sudo_dest;
  std::uint32_t listed_at = 0;
};

// The plan settled against what root finds: the destination that stands (what is there already),
// then the shadows (their files' content, and digests of the others).
asio::awaitable<Result<void>> settle_staged_plan(SudoRun& run, const CopyJob& job, CopyPlan& plan,
                                                 DigestsByPath& digests, std::uint32_t listed_at) {
  run.listed_at = listed_at;
  if (run.sudo_dest && !one_by_one()) {
    auto surveying =
        survey_sudo_destination(*run.sudo_dest, job.options, job.mode, plan, digests, listed_at, run.shadows);
    if (auto surveyed = co_await std::move(surveying); !surveyed) co_return fail(surveyed.error());
  }
  auto settling = settle_shadow_sources(run.shadows, job.options, plan, digests, listed_at);
  if (auto settled = co_await std::move(settling); !settled) co_return fail(settled.error());
  if (job.on_host) hand_to_install(*run.sudo_dest, plan);
  co_return Result<void>{};
}

// Whether the install reads the files copied within the destination's host where their sources
// are staged. Not on the road of one file at a time, nor for a dry run (it writes nothing) or
// --verify (which reads what the copy wrote in staging).
bool install_reads_sources(const SudoRun& run, const CopyJob& job) {
  return run.sudo_dest && !one_by_one() && !job.options.dry_run && !job.options.verify;
}

// Whether nothing stands yet where `src` goes: a source copied whole need not be a shadow, root's
// full copy is one pass. Known here for a destination on this machine (where the plan will put the
// source) and for a destination through sudo that is not there at all; elsewhere taken as standing.
asio::awaitable<bool> goes_where_nothing_stands(const CopyJob& job, const Endpoint& src,
                                                const std::optional<SudoDestination>& sudo_dest) {
  if (sudo_dest) co_return !sudo_dest->existed;
  if (job.dst.host) co_return false;
  auto statting = stat_path(nullptr, job.dst.path);
  auto dest = co_await std::move(statting);
  if (!dest) co_return false;
  const bool into = dest->kind == EntryKind::Dir || has_trailing_separator(job.dst.path) || job.srcs.size() >= 2;
  if (!into) co_return dest->kind == EntryKind::Missing;
  if (is_contents_only(src.path)) co_return false;
  const std::string name = base_name(remote_open_path(src.path));
  if (!is_plain_segment(path_rule(nullptr), name)) co_return false;
  auto target_statting = stat_path(nullptr, join_path(path_rule(nullptr), job.dst.path, name));
  auto target = co_await std::move(target_statting);
  co_return target && target->kind == EntryKind::Missing;
}

// What stands where `src` goes, for root to fill in at once, as it lists the source, the files the
// copy is sure to read: on a destination through sudo on the source's host the path there (root
// looks), on this machine the records of its regular files. Nothing for a dry run (it reads
// nothing), for a copy that leaves some out (an excluded file differs and is never read) or
// elsewhere.
asio::awaitable<StandingThere> standing_there(const CopyJob& job, const Endpoint& src,
                                              const std::optional<SudoDestination>& sudo_dest) {
  StandingThere there;
  if (job.options.dry_run || !job.options.exclude.empty() || !src.host) co_return there;
  const std::string name = base_name(remote_open_path(src.path));
  if (sudo_dest) {
    if (!sudo_dest->existed || sudo_dest->side != job.sides.at(*src.host)) co_return there;
    if (!sudo_dest->into || is_contents_only(src.path)) {
      there.path = sudo_dest->real;
    } else if (is_plain_segment(name)) {
      there.path = join_path(PathRule::Posix, sudo_dest->real, name);
    }
    co_return there;
  }
  if (job.dst.host || path_rule(nullptr) != PathRule::Posix) co_return there;
  auto statting = stat_path(nullptr, job.dst.path);
  auto dest = co_await std::move(statting);
  if (!dest) co_return there;
  const bool into = dest->kind == EntryKind::Dir || has_trailing_separator(job.dst.path) || job.srcs.size() >= 2;
  std::string target = job.dst.path;
  if (into && !is_contents_only(src.path)) {
    if (!is_plain_segment(path_rule(nullptr), name)) co_return there;
    target = join_path(path_rule(nullptr), job.dst.path, name);
  }
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target == "/") co_return there;
  auto listing = run_blocking([target] { return list_tree_here(target, {}); });
  const std::optional<TreeFolders> folders = co_await std::move(listing);
  if (!folders) co_return there;
  for (const auto& [folder, entries] : *folders) {
    std::string below;
    if (folder != target) {
      if (!folder.starts_with(target + "/")) continue;
      below = folder.substr(target.size() + 1) + "/";
    }
    for (const auto& [entry, meta] : entries) {
      if (meta.kind != EntryKind::File || !meta.mtime) continue;
      there.records += below + entry;
      there.records += '\0';
      there.records += fmt::format("{} {}", meta.size, *meta.mtime);
      there.records += '\0';
    }
  }
  co_return there;
}

// A folder copied onto a file through sudo meets the refusal it meets without sudo, before anything
// is installed: staging holds nothing under the file's name, so the copy itself would not see it.
// Asked once the sources are staged, where the login user may read them.
asio::awaitable<Result<void>> refuse_folder_onto_file(const CopyJob& job, const std::string& dest_label) {
  for (const Endpoint& src : job.srcs) {
    const Side side = src.host ? job.sides.at(*src.host) : nullptr;
    auto statting = stat_path(side, side_path(side, src.path));
    auto meta = co_await std::move(statting);
    if (meta && meta->kind == EntryKind::Dir) {
      co_return fail(ErrorCode::Usage, fmt::format("cannot copy a directory onto file {}", dest_label));
    }
  }
  co_return Result<void>{};
}

// A sudo destination pointed into staging, the sudo sources read into staging, then the copy.
asio::awaitable<Result<CopyResult>> run_staged_copy(CopyJob& job, const std::map<std::string, SudoArg>& sudo_hosts,
                                                    SudoRun& run) {
  if (!sudo_hosts.empty()) {
    if (job.dst.host) {
      if (const auto sudo = sudo_hosts.find(*job.dst.host); sudo != sudo_hosts.end()) {
        auto destination = stage_sudo_destination(job, *job.sides.at(*job.dst.host), sudo->second, run.staging);
        auto dest = co_await std::move(destination);
        if (!dest) co_return fail(dest.error());
        run.sudo_dest = std::move(*dest);
        // Written into staging, where nothing is ever left alone by size and time; the survey and
        // the install compare each file with what stands there by content.
        job.recent = nullptr;
      }
    }
    std::vector<bool> shadow(job.srcs.size(), false);
    std::vector<StandingThere> standing(job.srcs.size());
    for (std::size_t i = 0; i < job.srcs.size() && !one_by_one(); ++i) {
      auto checking = goes_where_nothing_stands(job, job.srcs[i], run.sudo_dest);
      shadow[i] = !co_await std::move(checking);
      if (!shadow[i] || !job.srcs[i].host || !sudo_hosts.contains(*job.srcs[i].host)) continue;
      auto looking = standing_there(job, job.srcs[i], run.sudo_dest);
      standing[i] = co_await std::move(looking);
    }
    auto sources =
        stage_sudo_sources(job, sudo_hosts, run.staging, run.staged_sources, run.shadows, shadow, standing);
    if (auto staged = co_await std::move(sources); !staged) co_return fail(staged.error());
    if (run.sudo_dest && run.sudo_dest->file_named) {
      auto refusing = refuse_folder_onto_file(job, *run.sudo_dest->file_named);
      if (auto refused = co_await std::move(refusing); !refused) co_return fail(refused.error());
    }
    if (run.sudo_dest && !one_by_one()) {
      auto starting = start_survey_listings(*run.sudo_dest, job.srcs, job.options, job.mode);
      co_await std::move(starting);
    }
  }
  if (run.sudo_dest || !run.shadows.empty()) {
    job.plan_out = &run.plan;
    job.digests_out = &run.digests;
  }
  if (install_reads_sources(run, job)) {
    job.on_host = [&run](const CopyPlan& plan, const std::vector<std::size_t>& indices) {
      return leave_to_install(*run.sudo_dest, plan, indices);
    };
  }
  // What already stands at the destination as the copy would install it is neither sent nor
  // installed; a shadow's files are read in only where the copy reads them. The road of one file
  // at a time does neither.
  if ((run.sudo_dest && !one_by_one()) || !run.shadows.empty()) {
    job.settle_plan = [&run, &job](CopyPlan& settled, DigestsByPath& found, std::uint32_t listed_at) {
      return settle_staged_plan(run, job, settled, found, listed_at);
    };
  }
  auto copying = copy_task(job);
  co_return co_await std::move(copying);
}

}  // namespace

asio::awaitable<Result<void>> check_sudo_delete(DataDir home, const req::Copy& request) {
  if (!request.sudo || !request.opts.delete_ || !request.dst.host) co_return Result<void>{};
  // The saved login user tells whether the destination works under sudo.
  auto lookup = run_blocking([home = std::move(home), name = *request.dst.host] {
    return find_host(open_host_store(home), name);
  });
  auto host = co_await std::move(lookup);
  if (host && host->user != "root") {
    co_return fail(error_with_hint(error_new(ErrorCode::Usage, "--delete cannot be combined with --sudo on the destination"),
                                   "delete extra files with `pelk exec HOST --sudo -- rm ...` after checking them"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<CopyResult>> copy_with_sudo_staging(CopyJob job, const CopySides& sides) {
  // As the request named it: staging points the job's destination elsewhere.
  const std::string dest_path = job.dst.path;
  SudoRun run;
  auto staged_copy = run_staged_copy(job, sides.sudo_hosts(), run);
  Result<CopyResult> result = co_await std::move(staged_copy);
  if (run.sudo_dest) {
    auto ending = end_survey_listings(*run.sudo_dest);
    co_await std::move(ending);
  }
  if (!result) {
    name_real_sources(run.staged_sources, result.error().message);
  } else {
    for (auto& warning : result->warnings) name_real_sources(run.staged_sources, warning);
    for (auto& skipped : result->skipped_paths) name_real_sources(run.staged_sources, skipped);
    remember_shadow_digests(run.shadows, run.plan, run.digests, run.listed_at);
  }
  if (result && run.sudo_dest && job.options.dry_run) {
    name_real_destination(*run.sudo_dest, *result);
  } else if (result && run.sudo_dest) {
    const std::string label = side_label(run.sudo_dest->side, dest_path);
    auto installing = install_sudo_destination(*run.sudo_dest, run.plan, run.digests, job.mode,
                                               fmt::format("write {}", label), *result,
                                               one_by_one() ? InstallRoad::Shell : InstallRoad::Bulk);
    if (auto installed = co_await std::move(installing); !installed) result = fail(installed.error());
  }
  if (!run.staging.empty()) {
    const std::vector<std::pair<RemoteSide*, SudoArg>> hosts = sides.with_sudo();
    auto removing = remove_staging_dirs(hosts, run.staging, result.has_value());
    co_await std::move(removing);
  }
  co_return result;
}

}  // namespace pelk::transfer
