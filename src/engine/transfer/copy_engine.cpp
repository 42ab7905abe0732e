#include "engine/transfer/copy_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/async/notifier.h"
#include "core/async/semaphore.h"
#include "core/runtime.h"
#include "engine/transfer/copy_apply.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/digest_memo.h"
#include "engine/transfer/file_transfer.h"
#include "engine/transfer/part_claims.h"
#include "engine/transfer/recent_copies.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/same_host_tree.h"
#include "engine/transfer/staged_tree.h"
#include "engine/transfer/tree_listing.h"
#include "engine/transfer/tree_stream.h"
#include "platform/path_text.h"

namespace pelk::transfer {
namespace {

// What a dry run or a change line shows for a destination path.
std::string change_line(Decision decision, Side dest_side, const std::string& path) {
  return fmt::format("{} {}", decision == Decision::New ? "+" : "~", side_label(dest_side, path));
}

// Claims the partial file of every file this copy writes, so a second copy to the same files waits
// its turn (refused BUSY) instead of writing them at the same time.
// `staging`: a folder unpacked in one piece (tree_stream.h), claimed as its partial name.
Result<PartClaims::Hold> claim_partial_files(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                             const std::vector<std::size_t>& indices,
                                             const std::optional<std::string>& staging) {
  std::vector<std::string> keys;
  keys.reserve(indices.size() + 1);
  const std::string place = memo_place(dest_side);
  for (std::size_t i : indices) {
    keys.push_back(place + '\0' + part_path(path_rule(dest_side), plan.files[i].dest_path));
  }
  if (staging) keys.push_back(place + '\0' + part_path(path_rule(dest_side), *staging));
  std::string holder = job.description;
  if (holder.empty()) {
    for (const auto& src : job.srcs) holder += side_label(src.host ? job.sides.at(*src.host) : nullptr, src.path) + " ";
    holder += "-> " + side_label(dest_side, job.dst.path);
  }
  auto claimed = part_claims().claim(keys, std::move(holder));
  if (claimed) return std::move(*claimed);
  const std::string partial = claimed.error().key.substr(claimed.error().key.find('\0') + 1);
  return fail(error_with_hint(
      error_new(ErrorCode::Busy, fmt::format("{} is being written by another copy ({})", side_label(dest_side, partial),
                                             claimed.error().holder)),
      "let that copy finish (`pelk daemon status` shows the requests running), then copy again"));
}

struct Planned {
  CopyPlan plan;
  std::size_t dir_sources = 0;
  // The folder a source that is a folder was walked from (the last such source's).
  std::string dir_root;
};

// The destination resolved (and its folder made, unless a dry run) and every source walked
// against what stands at its target.
asio::awaitable<Result<Planned>> plan_copy(const CopyJob& job, Side dest_side) {
  const CopyOptions& options = job.options;
  const auto side_of = [&](const Endpoint& e) -> Side { return e.host ? job.sides.at(*e.host) : nullptr; };
  const std::string dest_display = side_label(dest_side, job.dst.path);
  const std::string dest_path = side_path(dest_side, job.dst.path);
  auto statting = stat_path(dest_side, dest_path);
  auto dest_meta = co_await std::move(statting);
  if (!dest_meta) co_return fail(dest_meta.error());
  const bool into = dest_meta->kind == EntryKind::Dir || has_trailing_separator(job.dst.path) || job.srcs.size() >= 2;
  if (into && dest_meta->kind != EntryKind::Dir && dest_meta->kind != EntryKind::Missing) {
    co_return fail(ErrorCode::Usage, fmt::format("{} is not a directory", dest_display));
  }
  if (!options.dry_run) {
    const std::string root = into ? dest_path : parent_path(path_rule(dest_side), dest_path);
    if (!root.empty() && root != "." && root != "/") {
      auto making = make_dirs(dest_side, root);
      if (auto made = co_await std::move(making); !made) co_return fail(made.error());
    }
  }

  Planned planned;
  CopyPlan& plan = planned.plan;
  for (const Endpoint& src : job.srcs) {
    Side source_side = side_of(src);
    const std::string source_path = side_path(source_side, src.path);
    auto source_statting = stat_path(source_side, source_path);
    auto source_meta = co_await std::move(source_statting);
    if (!source_meta) co_return fail(source_meta.error());
    if (source_meta->kind == EntryKind::Missing) {
      co_return fail(ErrorCode::NotFound,
                     fmt::format("{}: no such file or directory", side_label(source_side, src.path)));
    }
    const bool is_dir = source_meta->kind == EntryKind::Dir;
    std::string target;
    if (into) {
      if (is_dir && is_contents_only(src.path)) {
        target = dest_path;
      } else {
        std::string name = base_name(source_path);
        if (name == "." || name == ".." || name.empty()) {
          // Named by what it is: the folder's own name, "root" for the root itself.
          auto resolving = canonical_path(source_side, source_path);
          name = base_name(co_await std::move(resolving));
          if (name.empty()) name = "root";
        }
        if (!is_plain_segment(path_rule(dest_side), name)) {
          co_return fail(ErrorCode::Usage, fmt::format("cannot name the copy of {}", side_label(source_side, src.path)));
        }
        target = join_path(path_rule(dest_side), dest_path, name);
      }
    } else {
      target = dest_path;
      if (is_dir && dest_meta->kind == EntryKind::File) {
        co_return fail(ErrorCode::Usage, fmt::format("cannot copy a directory onto file {}", dest_display));
      }
    }
    if (source_side && source_side == dest_side) {
      auto resolving_source = canonical_path(source_side, source_path);
      std::string from = co_await std::move(resolving_source);
      while (from.size() > 1 && from.back() == '/') from.pop_back();
      auto resolving_parent = canonical_path(dest_side, parent_path(target));
      const std::string to = join_path(co_await std::move(resolving_parent), base_name(target));
      if (to == from || to.starts_with(from + "/")) {
        co_return fail(ErrorCode::Usage, fmt::format("cannot copy {} into itself", side_label(source_side, src.path)));
      }
    }
    auto target_statting = lstat_path(dest_side, target);
    auto target_meta = co_await std::move(target_statting);
    if (!target_meta) co_return fail(target_meta.error());
    if (target_meta->kind == EntryKind::Symlink && is_dir && target == dest_path) {
      // The folder the user named by a link receives the contents (rsync follows it too); any
      // other link in the way is replaced.
      auto following = stat_path(dest_side, target);
      auto followed = co_await std::move(following);
      if (!followed) co_return fail(followed.error());
      if (followed->kind == EntryKind::Dir) {
        target_meta = *followed;
        target_meta->is_link = true;
      }
    }
    const std::string walked_from = is_dir ? contents_folder(source_path) : source_path;
    // A sudo source root listed (sudo_sources.h) is walked by that listing alone.
    auto given = is_dir ? TreeListing::given(source_side, walked_from) : std::shared_ptr<TreeListing>();
    if (!given) co_return fail(given.error());
    auto walking =
        walk_tree(source_side, walked_from, dest_side, target, *source_meta, *target_meta, options, plan, *given);
    if (auto walked = co_await std::move(walking); !walked) co_return fail(walked.error());
    if (is_dir) {
      ++planned.dir_sources;
      planned.dir_root = walked_from;
    }
    if (!is_dir) {
      std::string folder = parent_path(path_rule(dest_side), target);
      auto& lone = plan.lone_folders;
      if (std::find(lone.begin(), lone.end(), folder) == lone.end()) lone.push_back(std::move(folder));
    }
    std::string shown = target;
    if (dest_side && target_meta->kind == EntryKind::Symlink) {
      // A link in the way is replaced, so the path written is the link's own, not where it pointed.
      auto resolving = canonical_path(dest_side, parent_path(path_rule(dest_side), target));
      const std::string folder = co_await std::move(resolving);
      shown = join_path(path_rule(dest_side), folder, base_name(target));
    } else if (dest_side) {
      auto resolving = canonical_path(dest_side, target);
      shown = co_await std::move(resolving);
    }
    plan.targets.push_back(side_label(dest_side, shown));
  }

  co_return planned;
}

// Whether a file's source time was within two seconds of the listing, or later: it may change
// again within that second after it was read, keeping its size and time.
bool changed_just_before(const PlannedFile& file, std::uint32_t listed_at) {
  return file.mtime && static_cast<std::uint64_t>(*file.mtime) + 2 >= listed_at;
}

// Files left alone by size and time whose last copy came from a source changed just before it was
// listed are compared by content instead (recent_copies.h). Their indices.
std::vector<std::size_t> compare_recent_copies(CopyPlan& plan, Side dest_side, const RecentCopies* recent) {
  std::vector<std::size_t> marked;
  if (!recent) return marked;
  const std::string dest_place = memo_place(dest_side);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    PlannedFile& file = plan.files[i];
    if (file.decision != Decision::Unchanged || !file.mtime) continue;
    if (!recent->is_marked(dest_place, file.dest_path, file.size, *file.mtime)) continue;
    file.decision = Decision::Compare;
    marked.push_back(i);
  }
  return marked;
}

// A marked file found equal once its source's time is past the two seconds needs no more checks.
void settle_recent_copies(const CopyPlan& plan, Side dest_side, const std::vector<std::size_t>& marked,
                          std::uint32_t listed_at, RecentCopies* recent) {
  if (!recent) return;
  const std::string dest_place = memo_place(dest_side);
  for (std::size_t i : marked) {
    const PlannedFile& file = plan.files[i];
    if (file.decision == Decision::Unchanged && !changed_just_before(file, listed_at)) {
      recent->unmark(dest_place, file.dest_path);
    }
  }
}

// What the note of recent copies says of a written file: noted with the size and time it was
// written with when its source changed just before the listing, else no longer noted.
void note_written(RecentCopies* recent, const std::string& dest_place, const PlannedFile& file,
                  std::uint64_t written_size, std::uint32_t listed_at) {
  if (!recent) return;
  if (changed_just_before(file, listed_at)) {
    recent->mark(dest_place, file.dest_path, written_size, *file.mtime);
  } else {
    recent->unmark(dest_place, file.dest_path);
  }
}

// A warning of the note of recent copies, which never fails a copy: at worst a later copy
// compares more by content than it needs to, or trusts size and time as rsync does.
std::string recent_copies_warning(const Error& error) {
  return fmt::format("{}: the note of files copied just after they changed was not updated", error.message);
}

// Saves the note's changes on a blocking worker; what failed becomes a warning.
asio::awaitable<void> save_recent_copies(RecentCopies* recent, std::vector<std::string>& warnings) {
  if (!recent) co_return;
  auto saving = run_blocking([recent] { return recent->save(); });
  if (auto saved = co_await std::move(saving); !saved) warnings.push_back(recent_copies_warning(saved.error()));
}

// What the files copied on the destination's host came to (`written`: their digests by final
// path): each tallied by its planned size, the digest memo told.
void record_same_host(const CopyJob& job, Side dest_side, const CopyPlan& named,
                      const std::vector<std::size_t>& same_host, const std::map<std::string, std::string>& written,
                      std::uint32_t listed_at, DigestsByPath& digests, CopyResult& result,
                      std::vector<std::string>& changes) {
  DigestMemo& memo = digest_memo();
  for (std::size_t i : same_host) {
    const PlannedFile& file = named.files[i];
    ++result.files;
    result.bytes += file.size;
    if (auto hit = written.find(file.dest_path); hit != written.end()) digests[file.dest_path] = hit->second;
    changes.push_back(change_line(file.decision, dest_side, file.dest_path));
  }
  const std::string dest_place = memo_place(dest_side);
  for (std::size_t i : same_host) {
    const PlannedFile& file = named.files[i];
    memo.forget_file(dest_place, file.dest_path);
    note_written(job.recent, dest_place, file, file.size, listed_at);
  }
}

// The files whose source lies on the destination's host, copied there by one script. `plan` is
// where they are written, `named` where they stay (file_by_file_in_staging).
asio::awaitable<Result<void>> copy_same_host(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                             const CopyPlan& named, const std::vector<std::size_t>& same_host,
                                             std::uint32_t listed_at, DigestsByPath& digests, CopyResult& result,
                                             std::vector<std::string>& changes) {
  if (job.on_host) {
    auto taking = job.on_host(named, same_host);
    auto taken = co_await std::move(taking);
    if (!taken) co_return fail(taken.error());
    record_same_host(job, dest_side, named, same_host, *taken, listed_at, digests, result, changes);
    co_return Result<void>{};
  }
  auto copying = copy_on_host(dest_side, plan, same_host, job.mode, job.control);
  auto written = co_await std::move(copying);
  if (!written) co_return fail(written.error());
  std::map<std::string, std::string> by_name;
  for (std::size_t i : same_host) {
    if (auto hit = written->find(plan.files[i].dest_path); hit != written->end()) {
      by_name[named.files[i].dest_path] = hit->second;
    }
  }
  record_same_host(job, dest_side, named, same_host, by_name, listed_at, digests, result, changes);
  co_return Result<void>{};
}

// A fresh tree within one host, copied there in one go (same_host_tree.h). `copied` stays false
// when the host could not copy it so: nothing was made, the warning says why, and the file-by-file
// road takes the copy.
asio::awaitable<Result<void>> copy_tree_within_host(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                                    const std::string& source_root,
                                                    const std::vector<std::size_t>& same_host,
                                                    std::uint32_t listed_at, DigestsByPath& digests,
                                                    CopyResult& result, std::vector<std::string>& changes,
                                                    bool& copied) {
  auto copying = copy_tree_on_host(dest_side, plan, source_root, job.mode, !job.options.links, job.control);
  auto tree = co_await std::move(copying);
  if (!tree) co_return fail(tree.error());
  if (!tree->copied) {
    if (!tree->warning.empty()) result.warnings.push_back(std::move(tree->warning));
    co_return Result<void>{};
  }
  copied = true;
  record_same_host(job, dest_side, plan, same_host, tree->digests, listed_at, digests, result, changes);
  for (const auto& link : plan.links) {
    ++result.links;
    changes.push_back(link_change_line(dest_side, link));
  }
  co_return Result<void>{};
}

// A large file waits for one of the few places that fill the channel; a small one goes at once
// (it mostly waits for round trips, which many files share).
asio::awaitable<Result<FileOutcome>> transfer_in_turn(const PlannedFile& file, Side dest_side,
                                                      std::optional<std::uint32_t> mode,
                                                      std::shared_ptr<OperationShared> control,
                                                      async::Semaphore& large) {
  async::Permit permit;
  if (file.size > kSmallFile) {
    auto waiting = large.acquire();
    auto acquired = co_await std::move(waiting);
    if (!acquired) co_return fail(copy_cancelled_error(0));
    permit = std::move(acquired.permit);
  }
  auto sending = transfer_file(file, dest_side, mode, std::move(control));
  co_return co_await std::move(sending);
}

// What a failed copy says of the files it did copy.
std::string copied_note(std::uint64_t files) {
  return fmt::format(" ({} other file(s) were copied; rerun to finish: unchanged files are skipped)", files);
}

// What the files of `to_send` came to (`outcomes` in the same order): their folders synced here
// (unless `synced`), the digest memo told, each outcome tallied, the first error returned.
// `written` is where they were written, `named` where they stay (a tree built in its staging
// folder is renamed into place once whole): the memo, the digests and the change lines go by it.
asio::awaitable<Result<void>> record_outcomes(const CopyJob& job, Side dest_side, const CopyPlan& written,
                                              const CopyPlan& named, const std::vector<std::size_t>& to_send,
                                              std::vector<Result<FileOutcome>> outcomes, std::uint32_t listed_at,
                                              DigestsByPath& digests, CopyResult& result,
                                              std::vector<std::string>& changes, bool synced) {
  DigestMemo& memo = digest_memo();
  if (!dest_side && !to_send.empty() && !synced) {
    std::set<std::string> folders;
    for (std::size_t k = 0; k < to_send.size(); ++k) {
      if (outcomes[k]) folders.insert(parent_path(path_rule(dest_side), written.files[to_send[k]].dest_path));
    }
    auto syncing = sync_folders(dest_side, std::vector<std::string>(folders.begin(), folders.end()));
    co_await std::move(syncing);
  }
  // What this copy wrote is no longer what an earlier digest of those paths describes; a source
  // read whole is kept under the size and time it was listed with.
  {
    const std::string dest_place = memo_place(dest_side);
    for (std::size_t k = 0; k < to_send.size(); ++k) {
      const PlannedFile& file = named.files[to_send[k]];
      memo.forget_file(dest_place, file.dest_path);
      if (outcomes[k]) {
        note_written(job.recent, dest_place, file, outcomes[k]->resumed ? file.size : outcomes[k]->bytes, listed_at);
      }
      if (outcomes[k] && !outcomes[k]->digest.empty() && file.mtime && outcomes[k]->bytes == file.size) {
        memo.remember(memo_place(file.source_side), file.source_path, file.size, *file.mtime, outcomes[k]->digest,
                      listed_at);
      }
    }
  }
  std::optional<Error> first_error;
  for (std::size_t k = 0; k < to_send.size(); ++k) {
    const PlannedFile& file = named.files[to_send[k]];
    if (!outcomes[k]) {
      if (!first_error) first_error = outcomes[k].error();
      continue;
    }
    ++result.files;
    result.bytes += outcomes[k]->bytes;
    if (outcomes[k]->resumed) ++result.resumed;
    if (!outcomes[k]->warning.empty()) result.warnings.push_back(outcomes[k]->warning);
    if (!outcomes[k]->digest.empty()) digests[file.dest_path] = outcomes[k]->digest;
    changes.push_back(change_line(file.decision, dest_side, file.dest_path));
  }
  if (first_error && is_cancelled(job.control)) co_return fail(copy_cancelled_error(result.files));
  if (first_error) {
    if (result.files > 0) {
      first_error->message += copied_note(result.files);
    }
    co_return fail(*first_error);
  }

  co_return Result<void>{};
}

// The files streamed through this process, many at once; each outcome tallied, the first error
// returned once all have ended.
asio::awaitable<Result<void>> send_files(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                         const CopyPlan& named, const std::vector<std::size_t>& to_send,
                                         std::uint32_t listed_at,
                                         DigestsByPath& digests, CopyResult& result,
                                         std::vector<std::string>& changes) {
  async::Semaphore large(kMaxTransfers);
  auto fanning = async::bounded_fan_out<Result<FileOutcome>>(
      to_send.size(), kMaxSmallTransfers, [&](std::size_t position) {
        return transfer_in_turn(plan.files[to_send[position]], dest_side, job.mode, job.control, large);
      });
  auto outcomes = co_await std::move(fanning);
  auto recording = record_outcomes(job, dest_side, plan, named, to_send, std::move(outcomes), listed_at, digests,
                                   result, changes, false);
  co_return co_await std::move(recording);
}

// A fresh tree in one archive (tree_stream.h). `sent` stays false when the tree could not travel
// so: nothing was made, the warning says why, and the file-by-file path takes the copy.
asio::awaitable<Result<void>> stream_tree(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                          const std::vector<std::size_t>& to_send, std::uint32_t listed_at,
                                          DigestsByPath& digests, CopyResult& result,
                                          std::vector<std::string>& changes, bool& sent) {
  auto streaming = send_tree_stream(dest_side, plan, job.control);
  auto streamed = co_await std::move(streaming);
  if (!streamed) co_return fail(streamed.error());
  if (!streamed->sent) {
    if (!streamed->warning.empty()) result.warnings.push_back(std::move(streamed->warning));
    co_return Result<void>{};
  }
  sent = true;
  for (const auto& link : plan.links) {
    ++result.links;
    changes.push_back(link_change_line(dest_side, link));
  }
  // A tree arrives here synced as a whole.
  auto recording = record_outcomes(job, dest_side, plan, plan, to_send, std::move(streamed->files), listed_at,
                                   digests, result, changes, true);
  co_return co_await std::move(recording);
}

// The sweep of leftovers that copies now over left where this one writes, run beside its
// transfers: those the walk saw, and those in the folders of files copied on their own (listed
// only when a small file goes there: a large one's transfer looks beside it anyway). The
// leftovers of a large file being sent stay for its transfer to go on from.
struct Sweep {
  std::atomic<bool> ended{false};
  async::Notifier notifier;
};

asio::awaitable<std::shared_ptr<Sweep>> start_sweep(Side dest_side, const CopyPlan& plan,
                                                    const std::vector<std::size_t>& to_send,
                                                    const std::vector<std::size_t>& same_host) {
  auto sweep = std::make_shared<Sweep>();
  std::vector<std::string> folders;
  std::vector<std::string> kept;
  const auto note = [&](std::size_t i) {
    const PlannedFile& file = plan.files[i];
    if (file.size >= kResumeMinSize) return;
    std::string folder = parent_path(path_rule(dest_side), file.dest_path);
    const auto& lone = plan.lone_folders;
    if (std::find(lone.begin(), lone.end(), folder) == lone.end()) return;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  for (std::size_t i : to_send) {
    note(i);
    if (plan.files[i].size >= kResumeMinSize) kept.push_back(plan.files[i].dest_path);
  }
  for (std::size_t i : same_host) note(i);
  if (plan.leftovers.empty() && folders.empty()) {
    sweep->ended = true;
    co_return sweep;
  }
  auto executor = co_await asio::this_coro::executor;
  auto run = [sweep, dest_side, seen = plan.leftovers, folders = std::move(folders),
              kept = std::move(kept)]() mutable -> asio::awaitable<void> {
    auto sweeping = sweep_over_runs(dest_side, std::move(seen), std::move(folders), std::move(kept));
    co_await std::move(sweeping);
    sweep->ended = true;
    sweep->notifier.notify_all();
  };
  asio::co_spawn(executor, std::move(run), asio::detached);
  co_return sweep;
}

// Waits for the sweep: it uses the destination side, which lives only as long as the copy.
asio::awaitable<void> sweep_ended(Sweep& sweep) {
  for (;;) {
    const std::uint64_t seen = sweep.notifier.generation();
    if (sweep.ended) co_return;
    co_await sweep.notifier.wait(seen);
  }
}

// The file-by-file road: folders, the files copied on the destination's host and those sent
// through this process, links, --mode on files left alone, then the folders' bits and times.
// `plan` is where it writes, `named` where the files stay (file_by_file_in_staging).
asio::awaitable<Result<void>> copy_file_by_file(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                                const CopyPlan& named, const std::vector<std::size_t>& to_send,
                                                const std::vector<std::size_t>& same_host, std::uint32_t listed_at,
                                                DigestsByPath& digests, CopyResult& result,
                                                std::vector<std::string>& changes) {
  auto making = make_planned_dirs(dest_side, plan, job.mode);
  if (auto made = co_await std::move(making); !made) co_return fail(made.error());
  auto starting = start_sweep(dest_side, plan, to_send, same_host);
  const std::shared_ptr<Sweep> sweep = co_await std::move(starting);
  // Each step runs only when those before it succeeded, the files on the destination's host first:
  // a file that failed ends the copy before its links and --mode on the files left alone (a rerun
  // skips what arrived and makes them).
  Result<void> done;
  if (!same_host.empty()) {
    auto copying = copy_same_host(job, dest_side, plan, named, same_host, listed_at, digests, result, changes);
    done = co_await std::move(copying);
  }
  if (done) {
    auto sending = send_files(job, dest_side, plan, named, to_send, listed_at, digests, result, changes);
    done = co_await std::move(sending);
  }
  auto sweeping = sweep_ended(*sweep);
  co_await std::move(sweeping);
  if (is_cancelled(job.control)) co_return fail(copy_cancelled_error(result.files));
  if (done) {
    auto linking = apply_links(dest_side, plan, result, changes);
    done = co_await std::move(linking);
  }
  if (done && job.mode) {
    auto setting = set_unchanged_modes(dest_side, plan, *job.mode);
    done = co_await std::move(setting);
  }
  // The folders this copy made take their bits and times however it ended: a rerun finds them
  // standing, and a folder that stood there keeps its own bits. A side that went silent would
  // only hold each of them for its stall time.
  if (!done && done.error().code == ErrorCode::Timeout) co_return done;
  // A failed file's folder changed too (its partial file came and went).
  std::vector<std::size_t> written = to_send;
  written.insert(written.end(), same_host.begin(), same_host.end());
  auto finishing = set_folder_attrs(dest_side, plan, job.mode, written);
  co_await std::move(finishing);
  co_return done;
}

// A fresh tree that goes file by file (one the stream or the host's own copy handed over, or one
// they never took) is built in a staging folder of its own run and renamed into place only once
// whole. A copy that fails keeps nothing under the final name: the staging folder is removed
// (unless it holds part of a large file for the next copy to go on from), and the error names
// paths by the tree's final name.
asio::awaitable<Result<void>> file_by_file_in_staging(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                                      const std::vector<std::size_t>& to_send,
                                                      const std::vector<std::size_t>& same_host,
                                                      std::uint32_t listed_at, DigestsByPath& digests,
                                                      CopyResult& result, std::vector<std::string>& changes) {
  const TreeStaging staging = tree_staging(plan, dest_side);
  const CopyPlan staged = plan_in_staging(plan, staging);
  auto taking = take_left_parts(staging, staged, job.mode);
  Result<void> built = co_await std::move(taking);
  const std::size_t first_change = changes.size();
  if (built) {
    auto copying =
        copy_file_by_file(job, dest_side, staged, plan, to_send, same_host, listed_at, digests, result, changes);
    built = co_await std::move(copying);
  }
  if (built && is_cancelled(job.control)) built = fail(copy_cancelled_error(0));
  const bool whole = static_cast<bool>(built);
  if (built) {
    auto placing = put_staging_in_place(staging, plan.dirs.front().mtime);
    built = co_await std::move(placing);
  }
  for (std::size_t k = first_change; k < changes.size(); ++k) changes[k] = staging.final_text(std::move(changes[k]));
  if (built) co_return built;
  auto removing = remove_staging(staging, staged, whole);
  co_await std::move(removing);
  if (is_cancelled(job.control)) co_return fail(copy_cancelled_error(0));
  Error error = built.error();
  const std::string note = copied_note(result.files);
  if (result.files > 0 && error.message.ends_with(note)) error.message.resize(error.message.size() - note.size());
  error.message = staging.final_text(std::move(error.message));
  if (result.files > 0) error.message += fmt::format(" (nothing of {} was kept)", side_label(dest_side, staging.root));
  co_return fail(std::move(error));
}

// The result's counts from the plan, and which files go: streamed through this process
// (`to_send`) or copied on the destination's host itself (`same_host`).
struct Tally {
  CopyResult result;
  std::vector<std::size_t> to_send;
  std::vector<std::size_t> same_host;
  std::vector<std::string> changes;
};

Tally tally_plan(const CopyPlan& plan, Side dest_side, const CopyOptions& options) {
  Tally tally;
  CopyResult& result = tally.result;
  std::vector<std::size_t>& to_send = tally.to_send;
  std::vector<std::size_t>& same_host = tally.same_host;
  std::vector<std::string>& changes = tally.changes;
  result.dry_run = options.dry_run;
  result.targets = plan.targets;
  result.skipped = plan.skipped.size();
  result.skipped_paths.assign(plan.skipped.begin(),
                              plan.skipped.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(plan.skipped.size(), 50)));
  for (const auto& dir : plan.dirs) result.dirs += dir.existed ? 0 : 1;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.files[i].decision == Decision::Unchanged) ++result.unchanged;
    else to_send.push_back(i);
  }
  // Files whose source lies on the destination's host are copied there by one script.
  if (!options.dry_run && dest_side) {
    std::vector<std::size_t> relayed;
    for (std::size_t i : to_send) {
      if (plan.files[i].source_side == dest_side) same_host.push_back(i);
      else relayed.push_back(i);
    }
    to_send = std::move(relayed);
  }
  for (const auto& entry : plan.deletes) changes.push_back(fmt::format("- {}", side_label(dest_side, entry.path)));
  result.deleted = plan.deletes.size();
  return tally;
}

}  // namespace

Error copy_cancelled_error(std::uint64_t files_done) {
  std::string message = "copy cancelled before it finished";
  if (files_done > 0) message += fmt::format(" ({} file(s) were copied; rerun to finish)", files_done);
  return error_new(ErrorCode::Daemon, std::move(message));
}

Result<std::optional<std::uint32_t>> parse_copy_mode(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::uint32_t>{};
  const auto bad = [&] { return fail(ErrorCode::Usage, fmt::format("invalid mode '{}' (octal like 644)", *text)); };
  // A leading "+" is the sign of a positive number, as in chmod's own octal form.
  std::string_view digits(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 11) return bad();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return bad();
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  // chmod takes permission bits only: a higher digit would be dropped on the way (17777 as 7777).
  if (value > 07777) return bad();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}


namespace {

// The copy itself; copy_task saves what it changed in the note of recent copies however it ends.
asio::awaitable<Result<CopyResult>> run_copy(const CopyJob& job) {
  const CopyOptions& options = job.options;
  // Files listed with a time before this, less two seconds, are no longer being written: their
  // digests may be kept for the next copy (see DigestMemo).
  const std::uint32_t listed_at = now_unix_secs();
  Side dest_side = job.dst.host ? job.sides.at(*job.dst.host) : nullptr;

  auto planning = plan_copy(job, dest_side);
  auto planned = co_await std::move(planning);
  if (!planned) co_return fail(planned.error());
  CopyPlan& plan = planned->plan;

  DigestsByPath digests;
  if (job.recent) {
    auto loading = run_blocking([recent = job.recent] { recent->load(); });
    co_await std::move(loading);
  }
  const std::vector<std::size_t> recent = compare_recent_copies(plan, dest_side, job.recent);
  if (job.settle_plan) {
    auto settling = job.settle_plan(plan, digests, listed_at);
    if (auto settled = co_await std::move(settling); !settled) co_return fail(settled.error());
  }
  auto comparing = compare_by_digest(plan, dest_side, digests);
  if (auto compared = co_await std::move(comparing); !compared) co_return fail(compared.error());
  if (!options.dry_run) settle_recent_copies(plan, dest_side, recent, listed_at, job.recent);

  if (job.plan_out) *job.plan_out = plan;
  Tally tally = tally_plan(plan, dest_side, options);
  CopyResult& result = tally.result;
  if (job.recent && job.recent->damage()) {
    const Error& damage = *job.recent->damage();
    result.warnings.push_back(fmt::format("{}: every file left alone by size and time was compared by content; {}",
                                          damage.message, damage.hint.value_or("")));
  }
  std::vector<std::size_t>& to_send = tally.to_send;
  std::vector<std::size_t>& same_host = tally.same_host;
  std::vector<std::string>& changes = tally.changes;
  if (options.dry_run) {
    result.links = static_cast<std::uint64_t>(
        std::count_if(plan.links.begin(), plan.links.end(), [](const PlannedLink& link) { return !link.retime_only; }));
    for (std::size_t i : to_send) {
      ++result.files;
      result.bytes += plan.files[i].size;
      changes.push_back(change_line(plan.files[i].decision, dest_side, plan.files[i].dest_path));
    }
    keep_first_changed(result, changes);
    co_return result;
  }

  if (is_cancelled(job.control)) co_return fail(copy_cancelled_error(0));
  // A name the host's copy cannot take is refused before anything is made.
  for (std::size_t i : same_host) {
    const PlannedFile& file = plan.files[i];
    if (file.source_path.find('\n') != std::string::npos || file.dest_path.find('\n') != std::string::npos) {
      co_return fail(ErrorCode::Usage, fmt::format("{}: file names with newlines are not supported",
                                                   side_label(file.source_side, file.source_path)));
    }
  }
  // Every partial file this copy writes is its own until it ends.
  std::vector<std::size_t> writing = to_send;
  writing.insert(writing.end(), same_host.begin(), same_host.end());
  const bool as_stream = goes_as_tree_stream(plan, dest_side, job.srcs.size(), planned->dir_sources, job.mode);
  const Side source_side = job.srcs.size() == 1 && job.srcs.front().host ? job.sides.at(*job.srcs.front().host) : nullptr;
  // Files some other step takes on the host are not the host's own tree copy's.
  const bool within_host = !as_stream && !job.on_host &&
                           fresh_tree_within_host(plan, source_side, dest_side, job.srcs.size(), planned->dir_sources);
  // A fresh tree is built in a staging folder whichever road copies it.
  const bool fresh = as_stream || within_host || is_fresh_tree(plan, job.srcs.size(), planned->dir_sources);
  std::optional<std::string> staging;
  if (fresh) staging = plan.dirs.front().dest_path;
  auto claiming = claim_partial_files(job, dest_side, plan, writing, staging);
  if (!claiming) co_return fail(claiming.error());
  const PartClaims::Hold claims = std::move(*claiming);
  // Noted before a byte is written: a copy cut off after it put such a file in place (a killed
  // client or daemon) still leaves it to be compared by content.
  if (job.recent) {
    const std::string dest_place = memo_place(dest_side);
    for (std::size_t i : writing) {
      const PlannedFile& file = plan.files[i];
      if (changed_just_before(file, listed_at)) job.recent->mark(dest_place, file.dest_path, file.size, *file.mtime);
    }
    auto saving = save_recent_copies(job.recent, result.warnings);
    co_await std::move(saving);
  }
  auto deleting = apply_deletes(dest_side, plan);
  if (auto deleted = co_await std::move(deleting); !deleted) co_return fail(deleted.error());
  // What cannot go where a folder stayed is left out, and named once everything else is done.
  auto clearing = clear_ways(dest_side, plan);
  const std::map<std::string, Error> blocked = co_await std::move(clearing);
  if (!blocked.empty()) {
    const auto stays = [&](std::size_t i) { return blocked.contains(plan.files[i].dest_path); };
    std::erase_if(to_send, stays);
    std::erase_if(same_host, stays);
    std::erase_if(plan.links, [&](const PlannedLink& link) { return blocked.contains(link.dest_path); });
  }
  bool streamed = false;
  if (as_stream) {
    auto streaming = stream_tree(job, dest_side, plan, to_send, listed_at, digests, result, changes, streamed);
    if (auto sent = co_await std::move(streaming); !sent) co_return fail(sent.error());
  }
  if (within_host) {
    auto copying = copy_tree_within_host(job, dest_side, plan, planned->dir_root, same_host, listed_at, digests,
                                         result, changes, streamed);
    if (auto copied = co_await std::move(copying); !copied) co_return fail(copied.error());
  }
  if (!streamed && fresh) {
    // A fresh tree the stream or the host's own copy handed over, or one they never took.
    auto building =
        file_by_file_in_staging(job, dest_side, plan, to_send, same_host, listed_at, digests, result, changes);
    if (auto built = co_await std::move(building); !built) co_return fail(built.error());
  } else if (!streamed) {
    auto copying =
        copy_file_by_file(job, dest_side, plan, plan, to_send, same_host, listed_at, digests, result, changes);
    if (auto copied = co_await std::move(copying); !copied) co_return fail(copied.error());
  }
  if (!blocked.empty()) {
    Error error = blocked_error(dest_side, blocked);
    if (result.files > 0) error.message += fmt::format(" ({} other file(s) were copied)", result.files);
    co_return fail(std::move(error));
  }

  DigestNeeds needs;
  needs.single_file = plan.files.size() == 1 && planned->dir_sources == 0;
  needs.tree = job.srcs.size() == 1 && planned->dir_sources == 1;
  needs.verify = options.verify;
  // --checksum and --verify ask for the bytes as they are now, so they hash afresh.
  needs.use_memo = !options.checksum && !options.verify;
  needs.checksum = options.checksum;
  needs.listed_at = listed_at;
  needs.hash_ms = job.hash_ms;
  if (needs.single_file || needs.tree || needs.verify) {
    auto hashing = result_digests(plan, dest_side, needs, digests, result);
    if (auto hashed = co_await std::move(hashing); !hashed) co_return fail(hashed.error());
  }
  if (job.digests_out) *job.digests_out = std::move(digests);
  keep_first_changed(result, changes);
  co_return result;
}

}  // namespace

asio::awaitable<Result<CopyResult>> copy_task(const CopyJob& job) {
  auto running = run_copy(job);
  Result<CopyResult> result = co_await std::move(running);
  std::vector<std::string> warnings;
  auto saving = save_recent_copies(job.recent, warnings);
  co_await std::move(saving);
  if (result) result->warnings.insert(result->warnings.end(), warnings.begin(), warnings.end());
  co_return result;
}

}  // namespace pelk::transfer
