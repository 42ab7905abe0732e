#include "engine/transfer/sudo_staging.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/environment_text.h"
#include "engine/transfer/copy_sudo.h"
#include "engine/transfer/sudo_survey.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk::transfer {
namespace {

// The road of one file at a time, for tests that hold the bulk road to it.
bool one_by_one() {
  const auto set = environment_text("PELK_SUDO_FILE_BY_FILE");
  return set && !set->empty();
}

// The sudo sources read into staging, a sudo destination pointed into staging, then the copy.
asio::awaitable<Result<CopyResult>> run_staged_copy(CopyJob& job, const std::map<std::string, SudoArg>& sudo_hosts,
                                                    StagingDirs& staging, std::vector<StagedSource>& staged_sources,
                                                    CopyPlan& plan, DigestsByPath& digests,
                                                    std::optional<SudoDestination>& sudo_dest) {
  if (!sudo_hosts.empty()) {
    auto sources = stage_sudo_sources(job, sudo_hosts, staging, staged_sources);
    if (auto staged = co_await std::move(sources); !staged) co_return fail(staged.error());
    if (job.dst.host) {
      if (const auto sudo = sudo_hosts.find(*job.dst.host); sudo != sudo_hosts.end()) {
        auto destination = stage_sudo_destination(job, *job.sides.at(*job.dst.host), sudo->second, staging);
        auto dest = co_await std::move(destination);
        if (!dest) co_return fail(dest.error());
        sudo_dest = std::move(*dest);
        job.plan_out = &plan;
        // What already stands there as the copy would install it is neither sent nor installed.
        job.digests_out = &digests;
        if (!one_by_one()) {
          job.settle_plan = [&sudo_dest, &job](CopyPlan& settled, DigestsByPath& found, std::uint32_t listed_at) {
            return survey_sudo_destination(*sudo_dest, job.options, job.mode, settled, found, listed_at);
          };
        }
      }
    }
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
  CopyPlan plan;
  DigestsByPath digests;
  StagingDirs staging;
  std::vector<StagedSource> staged_sources;
  std::optional<SudoDestination> sudo_dest;
  auto staged_copy = run_staged_copy(job, sides.sudo_hosts(), staging, staged_sources, plan, digests, sudo_dest);
  Result<CopyResult> result = co_await std::move(staged_copy);
  if (!result) {
    name_real_sources(staged_sources, result.error().message);
  } else {
    for (auto& warning : result->warnings) name_real_sources(staged_sources, warning);
    for (auto& skipped : result->skipped_paths) name_real_sources(staged_sources, skipped);
  }
  if (result && sudo_dest && job.options.dry_run) {
    name_real_destination(*sudo_dest, *result);
  } else if (result && sudo_dest) {
    const std::string label = side_label(sudo_dest->side, dest_path);
    auto installing = install_sudo_destination(*sudo_dest, plan, digests, job.mode, fmt::format("write {}", label),
                                               *result, one_by_one() ? InstallRoad::Shell : InstallRoad::Bulk);
    if (auto installed = co_await std::move(installing); !installed) result = fail(installed.error());
  }
  if (!staging.empty()) {
    const std::vector<std::pair<RemoteSide*, SudoArg>> hosts = sides.with_sudo();
    auto removing = remove_staging_dirs(hosts, staging, result.has_value());
    co_await std::move(removing);
  }
  co_return result;
}

}  // namespace pelk::transfer
