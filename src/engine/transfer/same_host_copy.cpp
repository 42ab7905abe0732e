#include "engine/transfer/same_host_copy.h"

#include <fmt/format.h>

#include "core/environment_seconds.h"
#include "core/text/utf8.h"
#include "engine/files/file_helpers.h"
#include "engine/files/script_exit.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/host_command.h"
#include "engine/transfer/run_parts.h"

namespace pelk::transfer {

asio::awaitable<Result<std::map<std::string, std::string>>> copy_on_host(Side side, const CopyPlan& plan,
                                                                        const std::vector<std::size_t>& indices,
                                                                        std::optional<std::uint32_t> mode,
                                                                        std::shared_ptr<OperationShared> control) {
  std::string input;
  std::uint64_t total = 0;
  // Partial names of this run alone: another copy of the same files never renames one of them.
  const RunMark run;
  for (std::size_t i : indices) {
    const PlannedFile& file = plan.files[i];
    if (file.source_path.find('\n') != std::string::npos || file.dest_path.find('\n') != std::string::npos) {
      co_return fail(ErrorCode::Usage, fmt::format("{}: file names with newlines are not supported",
                                                   side_label(file.source_side, file.source_path)));
    }
    // A file replaced keeps its owner and its bits, those the plan found; a new one has the
    // source's from cp -p.
    const std::string bits = file.dest_mode ? fmt::format("{:o}", *file.dest_mode & 07777u) : std::string();
    input += fmt::format("{}\n{}\n{}\n{}\n", file.source_path, file.dest_path,
                         run_part_path(PathRule::Posix, file.dest_path, run.text()), bits);
    total += file.size;
  }
  const auto limit = same_host_copy_limit(indices.size(), total);
  auto running = run_on_host(*side, same_host_copy_script(mode), limit, std::move(input), control);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (outcome->cancelled) co_return fail(copy_cancelled_error(0));
  const std::string err(utf8::trim_space(outcome->stderr_bytes));
  std::map<std::string, std::string> digests;
  std::size_t ok = 0;
  for (std::string_view line : split_at_lf(outcome->stdout_bytes)) {
    if (line.starts_with("OK ")) {
      std::string_view rest = line.substr(3);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      digests[std::string(rest.substr(space + 1))] = std::string(rest.substr(0, space));
      ++ok;
    } else if (line.starts_with("ERR ")) {
      co_return fail(ErrorCode::Remote,
                     fmt::format("copy to {} failed: {}", side_label(side, line.substr(4)), err));
    }
  }
  if (ok < indices.size() || outcome->timed_out) {
    co_return fail(ErrorCode::Remote, fmt::format("copy on {} did not finish ({} of {} files): {}", side->alias, ok,
                                                  indices.size(), unfinished_reason(*outcome, limit)));
  }
  co_return digests;
}

std::string same_host_copy_script(std::optional<std::uint32_t> mode) {
  const std::string chmod =
      mode ? fmt::format("chmod {:o} \"$t\" || {{ rm -f \"$t\"; echo \"ERR $d\"; continue; }}; ", *mode) : "";
  // Whatever stands under the partial name goes first (nothing is written through a link planted
  // there); a link at the destination is replaced, never written through or moved into. The
  // partial file being made ($w: never a name read from a list cut short) goes however the script
  // ends, and before anything is printed about it.
  // A file replaced is copied first, so the new bytes go into a file of its owner and bits; it is
  // writable by its owner while they go in (a read-only file too), then has its own bits $m again.
  return fmt::format(
      "{}{}w=; {}while IFS= read -r s && IFS= read -r d && IFS= read -r t && IFS= read -r m; do w=$t; rm -f -- \"$t\"; "
      "if [ -f \"$d\" ] && [ ! -L \"$d\" ]; then cp -p -- \"$d\" \"$t\" && {{ [ -z \"$m\" ] || chmod u+rw \"$t\"; }} && "
      "cat -- \"$s\" > \"$t\" && touch -r \"$s\" \"$t\" && {{ [ -z \"$m\" ] || chmod \"$m\" "
      "\"$t\"; }}; else cp -p -- \"$s\" \"$t\"; fi || {{ rm -f \"$t\"; echo \"ERR $d\"; continue; }}; {}if pelk_mv \"$t\" "
      "\"$d\"; then w=; "
      "printf 'OK %s %s\\n' \"$(h \"$d\")\" \"$d\"; else rm -f -- \"$t\"; echo \"ERR $d\"; fi; done",
      kHashPrelude, kReplaceNameFunction, exit_traps("[ -z \"$w\" ] || rm -f -- \"$w\""), chmod);
}

std::chrono::seconds same_host_copy_limit(std::size_t files, std::uint64_t bytes) {
  if (auto secs = environment_seconds("PELK_SAME_HOST_COPY_SECS", 9)) return *secs;
  return kSameHostCopyLimit + std::chrono::seconds(bytes / kSameHostCopyRate) +
         std::chrono::seconds(files / kSameHostCopyFilesPerSecond);
}

std::string unfinished_reason(const ExecOutcome& outcome, std::chrono::seconds limit) {
  if (outcome.timed_out) return fmt::format("the host's copy was stopped after its time limit of {}s", limit.count());
  const std::string_view said = utf8::trim_space(outcome.stderr_bytes);
  if (!said.empty()) return std::string(said);
  if (outcome.error) return outcome.error->message;
  if (outcome.signal) return fmt::format("the host's copy was killed by signal {}", *outcome.signal);
  if (!outcome.exit_status) return "the host's copy ended without an exit status";
  if (*outcome.exit_status != 0) return fmt::format("the host's copy ended with status {}", *outcome.exit_status);
  return "the host's copy ended before it reported every file";
}

}  // namespace pelk::transfer
