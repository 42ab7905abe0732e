#include "engine/transfer/copy_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/fan_out.h"
#include "core/async/notifier.h"
#include "core/runtime.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/exec/admitted_exec.h"
#include "engine/exec/exec_channel.h"
#include "engine/files/file_helpers.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/pool_channel.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/digest_memo.h"
#include "engine/transfer/part_claims.h"
#include "engine/transfer/remote_hashes.h"
#include "engine/transfer/sha256_stream.h"
#include "platform/file_handle.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"

namespace pelk::transfer {
namespace {

constexpr std::size_t kMaxAncestors = 256;
constexpr std::size_t kMaxTransfers = 8;
// What one read takes when a file on this machine is hashed.
constexpr std::size_t kHashBuffer = 262144;

std::uint32_t now_unix_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint32_t>(secs);
}

// Where a file lives for the digest memo and the claims on partial files: this machine, or a host
// by its alias and the key it showed (an alias pointed at another server does not find the first
// one's files).
std::string memo_place(Side side) {
  if (!side) return std::string();
  std::string place = side->alias;
  place += '\n';
  if (side->connection && side->connection->handle) place += side->connection->handle->host_key().fingerprint;
  return place;
}

// The path a side opens for an endpoint: remote paths relative to the login folder.
std::string side_path(Side side, const std::string& path) { return side ? remote_open_path(path) : path; }

asio::awaitable<Result<void>> make_dirs(Side side, std::string path) {
  auto checking = stat_path(side, path);
  auto meta = co_await std::move(checking);
  if (!meta) co_return fail(meta.error());
  if (meta->kind == EntryKind::Dir) co_return Result<void>{};
  if (meta->kind == EntryKind::Missing) {
    const std::string parent = parent_path(path_rule(side), path);
    if (parent != path && parent != "." && parent != "/") {
      auto up = make_dirs(side, parent);
      if (auto made = co_await std::move(up); !made) co_return fail(made.error());
    }
  }
  auto making = make_dir(side, path);
  co_return co_await std::move(making);
}

struct Outcome {
  std::uint64_t bytes = 0;
  std::string digest;  // empty for a resumed file
  bool resumed = false;
  std::string warning;
};

// Where a transfer may go on: the size of a partial file whose bytes equal the source's first
// bytes; 0 when there is none or anything about it is in doubt.
asio::awaitable<std::uint64_t> resume_offset(const PlannedFile& file, Side dest_side, const std::string& temp) {
  auto statting = lstat_path(dest_side, temp);
  auto meta = co_await std::move(statting);
  if (!meta || meta->kind != EntryKind::File || meta->size == 0 || meta->size >= file.size) co_return 0;
  auto hashing_source = sha256_file_prefix(file.source_side, file.source_path, meta->size);
  auto source_digest = co_await std::move(hashing_source);
  auto hashing_part = sha256_file_prefix(dest_side, temp, meta->size);
  auto part_digest = co_await std::move(hashing_part);
  if (!source_digest || !part_digest || source_digest->empty() || *source_digest != *part_digest) co_return 0;
  co_return meta->size;
}

constexpr std::size_t kQueueBlocks = 8;

struct Pump {
  async::BoundedChannel<std::string> queue{kQueueBlocks};
  async::Notifier done;
  std::mutex mutex;
  bool finished = false;
  // Touched by the reader alone until `finished`.
  std::optional<Error> read_error;
  std::uint64_t bytes = 0;
  Sha256Stream hash;
  // From the first block of a file read from its start: it begins with "#!", and its first line
  // ends in CR LF.
  bool from_start = true;
  bool script = false;
  bool crlf = false;
};

asio::awaitable<void> run_reader(std::shared_ptr<Pump> pump, SourceFile* source) {
  for (;;) {
    auto reading = source->read();
    auto block = co_await std::move(reading);
    if (!block) {
      pump->read_error = block.error();
      break;
    }
    if (block->empty()) break;
    if (pump->bytes == 0 && pump->from_start && block->starts_with("#!")) {
      pump->script = true;
      const std::size_t end = std::min(block->find('\n'), block->size());
      pump->crlf = (*block)[end - 1] == '\r';
    }
    pump->bytes += block->size();
    pump->hash.update(*block);
    auto sending = pump->queue.send(std::move(*block));
    if (auto sent = co_await std::move(sending); !sent) break;  // the writer stopped
  }
  pump->queue.close();
  {
    std::lock_guard lock(pump->mutex);
    pump->finished = true;
  }
  pump->done.notify_all();
}

asio::awaitable<void> reader_stopped(std::shared_ptr<Pump> pump) {
  for (;;) {
    const std::uint64_t seen = pump->done.generation();
    {
      std::lock_guard lock(pump->mutex);
      if (pump->finished) co_return;
    }
    co_await pump->done.wait(seen);
  }
}

bool is_cancelled(const std::shared_ptr<OperationShared>& control) { return control && control->cancel.get(); }

// The bits a written file ends with: the copy's mode, else those of the regular file it replaces (a
// 600 file stays 600), else the source's, setuid, setgid and sticky included.
std::optional<std::uint32_t> chosen_mode(const PlannedFile& file, std::optional<std::uint32_t> explicit_mode) {
  if (explicit_mode) return *explicit_mode & 07777u;
  if (file.dest_mode) return *file.dest_mode & 07777u;
  if (file.mode) return *file.mode & 07777u;
  return std::nullopt;
}

// One file: source -> ".NAME.pelk-part" beside the destination -> mode, time -> rename.
// `wrote` is raised once the partial file was created or reopened.
asio::awaitable<Result<Outcome>> stream_file(const PlannedFile& file, Side dest_side,
                                             std::optional<std::uint32_t> explicit_mode,
                                             std::shared_ptr<OperationShared> control, bool& wrote) {
  if (is_cancelled(control)) co_return fail(copy_cancelled_error(0));
  auto opening = SourceFile::open(file.source_side, file.source_path, file.size);
  auto source = co_await std::move(opening);
  if (!source) co_return fail(source.error());
  if (dest_side) {
    // Whole WRITE requests of the server's size: a block never ends in a small leftover request.
    const std::uint64_t request = std::max<std::uint64_t>(dest_side->sftp->write_size(), 1);
    (*source)->set_block_size(static_cast<std::size_t>(std::max<std::uint64_t>(1, (1u << 20) / request) * request));
  }
  const std::string temp = part_path(path_rule(dest_side), file.dest_path);
  std::uint64_t offset = 0;
  if (file.size >= kResumeMinSize) {
    auto checking = resume_offset(file, dest_side, temp);
    offset = co_await std::move(checking);
  }
  const std::optional<std::uint32_t> perms = chosen_mode(file, explicit_mode);
  // Created no looser than its final bits (and writable by its owner); the exact bits, which the
  // creation mask may have cut, are set once it is complete.
  std::optional<std::uint32_t> create_perms;
  if (perms) create_perms = (*perms & 0777u) | 0600u;
  if (offset > 0) {
    if (auto sought = (*source)->seek(offset); !sought) co_return fail(sought.error());
  }
  // The reader runs as its own task and hands blocks to the writer through a queue of at most
  // 8 blocks, so reading the next block overlaps with writing the previous ones; it starts before
  // the partial file is made, so a small file's read overlaps with that round trip.
  auto pump = std::make_shared<Pump>();
  pump->from_start = offset == 0;
  SourceFile* reader_source = source->get();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_reader(pump, reader_source), asio::detached);
  Result<std::unique_ptr<TargetFile>> target;
  if (offset > 0) {
    auto resuming = TargetFile::resume(dest_side, temp, offset);
    target = co_await std::move(resuming);
  } else {
    auto creating = TargetFile::create(dest_side, temp, create_perms);
    target = co_await std::move(creating);
  }
  if (!target) {
    pump->queue.close();
    auto stopping = reader_stopped(pump);
    co_await std::move(stopping);
    auto closing = (*source)->close();
    co_await std::move(closing);
    co_return fail(target.error());
  }
  wrote = true;
  std::optional<Error> write_error;
  for (;;) {
    auto receiving = pump->queue.receive();
    auto got = co_await std::move(receiving);
    if (!got) break;
    if (is_cancelled(control)) {
      write_error = copy_cancelled_error(0);
      pump->queue.close();
      break;
    }
    auto writing = (*target)->write(std::move(*got.item));
    if (auto written = co_await std::move(writing); !written) {
      write_error = written.error();
      pump->queue.close();
      break;
    }
  }
  auto stopping = reader_stopped(pump);
  co_await std::move(stopping);
  auto closing_source = (*source)->close();
  co_await std::move(closing_source);
  const bool complete = !write_error && !pump->read_error;
  Outcome outcome;
  outcome.bytes = pump->bytes;
  outcome.resumed = offset > 0;
  // A resumed file's digest would cover only the new part.
  if (offset == 0 && complete) {
    outcome.digest = pump->hash.hex_digest();
  }

  std::optional<std::uint32_t> perms_now = perms;
  // A script from this machine whose bits are unknown still runs where it lands.
  if (!perms_now && pump->script && !file.source_side) perms_now = 0755u;
  if (pump->script && pump->crlf && dest_side) {
    outcome.warning = fmt::format(
        "{} has CRLF line endings: its #! line fails on Unix (\"required file not found\"); convert it to LF and "
        "copy again",
        side_label(file.source_side, file.source_path));
  }

  std::optional<std::uint32_t> time;
  if (file.mtime) {
    std::uint32_t t = *file.mtime;
    // A source changed within the last two seconds may change again within the same second:
    // one second less keeps the next run from taking it for unchanged (it is sent once more, then
    // keeps its own time). A time in the future is kept as it is: a write to that file gives it
    // the present time, which differs anyway, and one second less would send it on every run.
    const std::uint32_t now = now_unix_secs();
    if (t <= now && static_cast<std::uint64_t>(t) + 2 >= now) t = t > 0 ? t - 1 : 0;
    time = t;
  }
  // Bits and time in one step, on the open file just before it closes. The copy's --mode must
  // hold; otherwise a server that refuses the change leaves the file as created, never looser
  // than its bits for group and others, and a time that cannot be set only costs a resend next
  // time.
  std::optional<std::uint32_t> applied;
  Result<void> set;
  const bool set_now = complete && (perms_now || time);
  // Here the rename goes with the close, in the same job, once everything else succeeded.
  bool renamed = false;
  auto finishing = (*target)->finish(set_now ? perms_now : std::nullopt, set_now ? time : std::nullopt,
                                     set_now ? &set : nullptr, complete && !dest_side ? file.dest_path : std::string(),
                                     &renamed);
  auto finished = co_await std::move(finishing);
  if (write_error) co_return fail(*write_error);
  if (!finished) co_return fail(finished.error());
  if (pump->read_error) co_return fail(*pump->read_error);
  if (renamed) co_return outcome;
  if (set_now) {
    if (!set && explicit_mode) co_return fail(set.error());
    if (set) applied = time;
  }
  auto renaming = rename_into_place(dest_side, temp, file.dest_path, offset + outcome.bytes, applied);
  if (auto moved = co_await std::move(renaming); !moved) co_return fail(moved.error());
  co_return outcome;
}

asio::awaitable<Result<Outcome>> transfer_file(const PlannedFile& file, Side dest_side,
                                               std::optional<std::uint32_t> explicit_mode,
                                               std::shared_ptr<OperationShared> control) {
  bool wrote = false;
  auto streaming = stream_file(file, dest_side, explicit_mode, std::move(control), wrote);
  auto outcome = co_await std::move(streaming);
  if (!outcome && wrote && file.size < kResumeMinSize) {
    // Only a large file resumes from what arrived; a small one is sent whole again anyway, so its
    // partial file would only be litter.
    auto removing = remove_file(dest_side, part_path(path_rule(dest_side), file.dest_path));
    co_await std::move(removing);
  }
  co_return outcome;
}

// One file's digest (of its first `limit` bytes) with the caller's stream and buffer, which the
// next file reuses.
Result<std::string> local_prefix_hash_with(const std::string& path, std::uint64_t limit, Sha256Stream& hash,
                                           std::string& buffer) {
  auto file = FileHandle::open(path_from_utf8(path), {.read = true});
  if (!file) return fail(transfer_error("open", nullptr, path, file.error().message));
  if (buffer.size() < kHashBuffer) buffer.resize(kHashBuffer);
  std::uint64_t offset = 0;
  while (limit > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, buffer.size()));
    auto n = file->read_at(buffer.data(), want, offset);
    if (!n) {
      hash.hex_digest();  // starts the stream over for the next file
      return fail(transfer_error("read", nullptr, path, n.error().message));
    }
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    limit -= *n;
    offset += *n;
  }
  return hash.hex_digest();
}

Result<std::string> local_prefix_hash(const std::string& path, std::uint64_t limit) {
  Sha256Stream hash;
  std::string buffer;
  return local_prefix_hash_with(path, limit, hash, buffer);
}

Result<std::map<std::string, std::string>> local_hashes(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  Sha256Stream hash;
  std::string buffer;
  for (const auto& path : paths) {
    if (auto digest = local_prefix_hash_with(path, UINT64_MAX, hash, buffer)) out[path] = std::move(*digest);
  }
  return out;
}

// What a dry run or a change line shows for a destination path.
std::string change_line(Decision decision, Side dest_side, const std::string& path) {
  return fmt::format("{} {}", decision == Decision::New ? "+" : "~", side_label(dest_side, path));
}

asio::awaitable<Result<void>> delete_entries(Side side, const std::vector<PlannedDelete>& entries) {
  if (!side) {
    auto removing = run_blocking([entries]() -> Result<void> {
      for (const auto& entry : entries) {
        // Links below a folder go as themselves; what they name is not part of the copy.
        const std::filesystem::path path = path_from_utf8(entry.path);
        auto removed = entry.is_dir ? local_remove_tree(path) : local_remove_file(path);
        if (!removed) return fail(transfer_error("delete", nullptr, entry.path, removed.error().message));
      }
      return {};
    });
    co_return co_await std::move(removing);
  }
  std::string command = "rm -rf --";
  for (const auto& entry : entries) command += " " + shell_quote(entry.path);
  auto running = exec_capture(channel_source(side->connection), wrap_in_sh_c(command), {}, std::chrono::seconds(600),
                              false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (!outcome->exit_status || *outcome->exit_status != 0) {
    co_return fail(ErrorCode::Remote, fmt::format("delete on {}: {}", side->alias, utf8::trim_space(outcome->stderr_bytes)));
  }
  co_return Result<void>{};
}

// "CCYYMMDDhhmm.SS" in UTC, the form `touch -t` takes everywhere (read with TZ=UTC0).
std::string touch_stamp(std::uint32_t secs) {
  const std::chrono::sys_seconds at{std::chrono::seconds(secs)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}.{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Sets a link's own time on a host (never what it names); `touch -h` where the host has it.
std::string remote_link_time_command(const std::string& path, std::uint32_t secs) {
  return fmt::format("TZ=UTC0 touch -h -t {} -- {} 2>/dev/null", touch_stamp(secs), shell_quote(path));
}

asio::awaitable<Result<void>> set_link_time(Side side, const PlannedLink& link) {
  if (!link.mtime) co_return Result<void>{};
  if (!side) {
    auto setting = run_blocking([path = link.dest_path, time = *link.mtime]() -> Result<void> {
      if (auto set = local_set_times(path_from_utf8(path), time); !set) {
        return fail(transfer_error("utime", nullptr, path, set.error()));
      }
      return {};
    });
    co_return co_await std::move(setting);
  }
  std::string script = wrap_in_sh_c(remote_link_time_command(link.dest_path, *link.mtime));
  auto running = exec_capture(channel_source(side->connection), std::move(script), {}, std::chrono::seconds(60), false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> make_link(Side side, const PlannedLink& link) {
  if (!side) {
#ifdef _WIN32
    co_return fail(ErrorCode::Io, fmt::format("cannot create symlink {} on Windows", link.dest_path));
#else
    // Made under the partial name and renamed over the entry, as `ln -sfn` would replace it; a
    // folder standing there is not replaced. It takes the source link's own time.
    auto making = run_blocking([link]() -> Result<void> {
      const std::string temp = part_path(link.dest_path);
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      std::filesystem::create_symlink(link.target, temp, ec);
      if (!ec) std::filesystem::rename(temp, link.dest_path, ec);
      if (!ec) {
        if (link.mtime) (void)local_set_times(path_from_utf8(link.dest_path), *link.mtime);
        return {};
      }
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return fail(transfer_error("symlink", nullptr, link.dest_path, ec.message()));
    });
    co_return co_await std::move(making);
#endif
  }
  // Made under the partial name and put over the entry: a link there is replaced, a folder refused.
  const std::string temp = part_path(link.dest_path);
  std::string command = fmt::format("{}rm -f -- {}; ln -s -- {} {} && pelk_mv {} {} || {{ rm -f -- {}; exit 1; }}",
                                    kReplaceNameFunction, shell_quote(temp), shell_quote(link.target),
                                    shell_quote(temp), shell_quote(temp), shell_quote(link.dest_path),
                                    shell_quote(temp));
  if (link.mtime) command += "; " + remote_link_time_command(link.dest_path, *link.mtime) + "; exit 0";
  std::string script = wrap_in_sh_c(command);
  auto running = exec_capture(channel_source(side->connection), std::move(script), {}, std::chrono::seconds(60), false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (!outcome->exit_status || *outcome->exit_status != 0) {
    co_return fail(transfer_error("symlink", side, link.dest_path, utf8::trim_space(outcome->stderr_bytes)));
  }
  co_return Result<void>{};
}

// Claims the partial file of every file this copy writes, so a second copy to the same files waits
// its turn (refused BUSY) instead of writing them at the same time.
Result<PartClaims::Hold> claim_partial_files(const CopyJob& job, Side dest_side, const CopyPlan& plan,
                                             const std::vector<std::size_t>& indices) {
  std::vector<std::string> keys;
  keys.reserve(indices.size());
  const std::string place = memo_place(dest_side);
  for (std::size_t i : indices) {
    keys.push_back(place + '\0' + part_path(path_rule(dest_side), plan.files[i].dest_path));
  }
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

// Copies every file of `indices` on the host itself: each into its ".pelk-part" sibling (an
// existing destination is copied first, so it keeps its owner and permissions), then renamed into
// place. The paths travel on standard input, never in the script text. Digests by destination path.
asio::awaitable<Result<std::map<std::string, std::string>>> copy_on_host(Side side, const CopyPlan& plan,
                                                                        const std::vector<std::size_t>& indices,
                                                                        std::optional<std::uint32_t> mode) {
  std::string input;
  std::uint64_t total = 0;
  for (std::size_t i : indices) {
    const PlannedFile& file = plan.files[i];
    if (file.source_path.find('\n') != std::string::npos || file.dest_path.find('\n') != std::string::npos) {
      co_return fail(ErrorCode::Usage, fmt::format("{}: file names with newlines are not supported",
                                                   side_label(file.source_side, file.source_path)));
    }
    input += fmt::format("{}\n{}\n{}\n", file.source_path, file.dest_path, part_path(file.dest_path));
    total += file.size;
  }
  std::string script = wrap_in_sh_c(same_host_copy_script(mode));
  const auto limit = std::chrono::seconds(600 + total / 20971520);
  auto running = exec_capture(channel_source(side->connection), std::move(script), std::move(input), limit, false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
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
                                                  indices.size(), err));
  }
  co_return digests;
}

}  // namespace

std::string same_host_copy_script(std::optional<std::uint32_t> mode) {
  const std::string chmod =
      mode ? fmt::format("chmod {:o} \"$t\" || {{ echo \"ERR $d\"; rm -f \"$t\"; continue; }}; ", *mode) : "";
  // Whatever stands under the partial name goes first (nothing is written through a link planted
  // there); a link at the destination is replaced, never written through or moved into.
  return fmt::format(
      "{}{}while IFS= read -r s && IFS= read -r d && IFS= read -r t; do rm -f -- \"$t\"; if [ -f \"$d\" ] && [ ! -L "
      "\"$d\" ]; then cp -p -- \"$d\" \"$t\" && cat -- \"$s\" > \"$t\" && touch -r \"$s\" \"$t\"; else cp -p -- "
      "\"$s\" \"$t\"; fi || {{ echo \"ERR $d\"; rm -f \"$t\"; continue; }}; {}pelk_mv \"$t\" \"$d\" && printf 'OK "
      "%s %s\\n' \"$(h \"$d\")\" \"$d\" || {{ echo \"ERR $d\"; rm -f -- \"$t\"; }}; done",
      kHashPrelude, kReplaceNameFunction, chmod);
}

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
    auto walking = walk_tree(source_side, child_source, dest_side, child_dest, child_rel, meta, child_dest_meta,
                             ancestors, options, plan);
    if (auto walked = co_await std::move(walking); !walked) co_return fail(walked.error());
  }
  co_return Result<void>{};
}

namespace {

// Hashing many files runs in a few slices at once (blocking workers here, scripts on a host), each
// of at least kHashSliceMin files: a tree's digest after a copy with nothing to send is this work.
constexpr std::size_t kHashSlices = 4;
constexpr std::size_t kHashSliceMin = 256;

std::vector<std::vector<std::string>> hash_slices(std::vector<std::string> paths) {
  const std::size_t count = std::clamp<std::size_t>(paths.size() / kHashSliceMin, 1, kHashSlices);
  std::vector<std::vector<std::string>> slices(count);
  const std::size_t each = (paths.size() + count - 1) / count;
  for (std::size_t i = 0; i < paths.size(); ++i) slices[i / each].push_back(std::move(paths[i]));
  return slices;
}

asio::awaitable<Result<std::map<std::string, std::string>>> remote_hashes(Side side, std::vector<std::string> paths) {
  HashInput input = hash_files_input(paths);
  if (input.stdin_bytes.empty()) co_return std::map<std::string, std::string>{};
  std::string script = wrap_in_sh_c(hash_files_script());
  auto running = exec_capture(channel_source(side->connection), std::move(script), std::move(input.stdin_bytes),
                              std::chrono::seconds(3600), false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return parse_hash_output(outcome->stdout_bytes, input);
}

}  // namespace

asio::awaitable<Result<std::map<std::string, std::string>>> sha256_files(Side side, std::vector<std::string> paths) {
  auto slices = hash_slices(std::move(paths));
  const auto make_task = [&](std::size_t i) -> asio::awaitable<Result<std::map<std::string, std::string>>> {
    if (side) return remote_hashes(side, std::move(slices[i]));
    return run_blocking([slice = std::move(slices[i])] { return local_hashes(slice); });
  };
  auto hashing =
      async::bounded_fan_out<Result<std::map<std::string, std::string>>>(slices.size(), slices.size(), make_task);
  auto found = co_await std::move(hashing);
  std::map<std::string, std::string> out;
  for (auto& part : found) {
    if (!part) co_return fail(part.error());
    out.merge(*part);
  }
  co_return out;
}

asio::awaitable<Result<std::string>> sha256_file_prefix(Side side, std::string path, std::uint64_t limit) {
  if (!side) {
    auto hashing = run_blocking([path, limit] { return local_prefix_hash(path, limit); });
    co_return co_await std::move(hashing);
  }
  std::string script =
      wrap_in_sh_c(fmt::format("{}head -c {} -- {} | hs", kHashPrelude, limit, shell_quote(path)));
  auto running = exec_capture(channel_source(side->connection), std::move(script), {}, std::chrono::seconds(600), false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return std::string(utf8::trim_space(outcome->stdout_bytes));
}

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


asio::awaitable<Result<CopyResult>> copy_task(const CopyJob& job) {
  const CopyOptions& options = job.options;
  // Files listed with a time before this, less two seconds, are no longer being written: their
  // digests may be kept for the next copy (see DigestMemo).
  const std::uint32_t listed_at = now_unix_secs();
  // --checksum and --verify ask for the bytes as they are now, so they hash afresh.
  const bool use_memo = !options.checksum && !options.verify;
  DigestMemo& memo = digest_memo();
  const auto side_of = [&](const Endpoint& e) -> Side { return e.host ? job.sides.at(*e.host) : nullptr; };

  // The destination.
  Side dest_side = side_of(job.dst);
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

  CopyPlan plan;
  std::size_t dir_sources = 0;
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
        if (name == "." || name.empty()) {
          auto resolving = canonical_path(source_side, source_path);
          name = base_name(co_await std::move(resolving));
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
    auto walking = walk_tree(source_side, source_path, dest_side, target, "", *source_meta, *target_meta, {}, options,
                             plan);
    if (auto walked = co_await std::move(walking); !walked) co_return fail(walked.error());
    if (is_dir) ++dir_sources;
    std::string shown = target;
    if (dest_side) {
      auto resolving = canonical_path(dest_side, target);
      shown = co_await std::move(resolving);
    }
    plan.targets.push_back(side_label(dest_side, shown));
  }

  // Equal sizes under --checksum: the digests decide.
  std::map<std::string, std::string> digests;  // by destination path
  {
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
        file.decision = src != table.end() && dst != dest_digests->end() && src->second == dst->second
                            ? Decision::Unchanged
                            : Decision::Replace;
        if (src != table.end()) digests[file.dest_path] = src->second;
      }
    }
  }

  if (job.plan_out) *job.plan_out = plan;
  CopyResult result;
  result.dry_run = options.dry_run;
  result.targets = plan.targets;
  result.skipped = plan.skipped.size();
  result.skipped_paths.assign(plan.skipped.begin(),
                              plan.skipped.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(plan.skipped.size(), 50)));
  for (const auto& dir : plan.dirs) result.dirs += dir.existed ? 0 : 1;
  std::vector<std::size_t> to_send;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.files[i].decision == Decision::Unchanged) ++result.unchanged;
    else to_send.push_back(i);
  }
  // Files whose source lies on the destination's host are copied there by one script.
  std::vector<std::size_t> same_host;
  if (!options.dry_run && dest_side) {
    std::vector<std::size_t> relayed;
    for (std::size_t i : to_send) {
      if (plan.files[i].source_side == dest_side) same_host.push_back(i);
      else relayed.push_back(i);
    }
    to_send = std::move(relayed);
  }
  std::vector<std::string> changes;
  for (const auto& entry : plan.deletes) changes.push_back(fmt::format("- {}", side_label(dest_side, entry.path)));
  result.deleted = plan.deletes.size();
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
  // Every partial file this copy writes is its own until it ends.
  std::vector<std::size_t> writing = to_send;
  writing.insert(writing.end(), same_host.begin(), same_host.end());
  auto claiming = claim_partial_files(job, dest_side, plan, writing);
  if (!claiming) co_return fail(claiming.error());
  const PartClaims::Hold claims = std::move(*claiming);
  if (!plan.deletes.empty()) {
    auto deleting = delete_entries(dest_side, plan.deletes);
    const auto deleted = co_await std::move(deleting);
    for (const auto& entry : plan.deletes) memo.forget(memo_place(dest_side), entry.path);
    if (!deleted) co_return fail(deleted.error());
  }
  for (const auto& dir : plan.dirs) {
    if (dir.existed) continue;
    // Never looser than the source folder while its contents arrive (a copy stopped halfway must
    // not leave a 700 folder open); writable by its owner until its own bits are set at the end.
    std::optional<std::uint32_t> perms;
    if (!job.mode && dir.mode) perms = (*dir.mode & 0777u) | 0700u;
    if (dir.replaces_link) {
      auto replacing = remove_file(dest_side, dir.dest_path);
      if (auto removed = co_await std::move(replacing); !removed) co_return fail(removed.error());
    }
    auto making = make_dir(dest_side, dir.dest_path, perms);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
  }

  const std::optional<std::uint32_t> mode = job.mode;
  if (!same_host.empty()) {
    auto copying = copy_on_host(dest_side, plan, same_host, mode);
    auto written = co_await std::move(copying);
    if (!written) co_return fail(written.error());
    for (std::size_t i : same_host) {
      const PlannedFile& file = plan.files[i];
      ++result.files;
      result.bytes += file.size;
      if (auto hit = written->find(file.dest_path); hit != written->end()) digests[file.dest_path] = hit->second;
      changes.push_back(change_line(file.decision, dest_side, file.dest_path));
    }
  }
  auto outcomes = co_await async::bounded_fan_out<Result<Outcome>>(
      to_send.size(), kMaxTransfers, [&](std::size_t position) {
        return transfer_file(plan.files[to_send[position]], dest_side, mode, job.control);
      });
  if (!dest_side && !to_send.empty()) {
    std::set<std::string> folders;
    for (std::size_t k = 0; k < to_send.size(); ++k) {
      if (outcomes[k]) folders.insert(parent_path(path_rule(dest_side), plan.files[to_send[k]].dest_path));
    }
    auto syncing = sync_folders(dest_side, std::vector<std::string>(folders.begin(), folders.end()));
    co_await std::move(syncing);
  }
  // What this copy wrote is no longer what an earlier digest of those paths describes; a source
  // read whole is kept under the size and time it was listed with.
  {
    const std::string dest_place = memo_place(dest_side);
    for (std::size_t i : same_host) memo.forget(dest_place, plan.files[i].dest_path);
    for (std::size_t k = 0; k < to_send.size(); ++k) {
      const PlannedFile& file = plan.files[to_send[k]];
      memo.forget(dest_place, file.dest_path);
      if (outcomes[k] && !outcomes[k]->digest.empty() && file.mtime && outcomes[k]->bytes == file.size) {
        memo.remember(memo_place(file.source_side), file.source_path, file.size, *file.mtime, outcomes[k]->digest,
                      listed_at);
      }
    }
  }
  std::optional<Error> first_error;
  for (std::size_t k = 0; k < to_send.size(); ++k) {
    const PlannedFile& file = plan.files[to_send[k]];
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
      first_error->message = fmt::format("{} ({} other file(s) were copied; rerun to finish: unchanged files are skipped)",
                                         first_error->message, result.files);
    }
    co_return fail(*first_error);
  }

  if (is_cancelled(job.control)) co_return fail(copy_cancelled_error(result.files));
  for (const auto& link : plan.links) {
    if (link.retime_only) {
      // A time that cannot be set only costs this step again next time.
      auto retiming = set_link_time(dest_side, link);
      co_await std::move(retiming);
      continue;
    }
    auto making = make_link(dest_side, link);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
    ++result.links;
    changes.push_back(
        fmt::format("{} {} -> {}", link.replaces ? "~" : "+", side_label(dest_side, link.dest_path), link.target));
  }
  if (mode) {
    for (const auto& file : plan.files) {
      if (file.decision != Decision::Unchanged) continue;
      auto chmod = set_attrs(dest_side, file.dest_path, *mode & 07777u, std::nullopt);
      if (auto set = co_await std::move(chmod); !set) co_return fail(set.error());
    }
  }
  // Folder times follow the source, set after everything inside them changed (deepest first):
  // new folders, and folders that stood there whose time differs or whose entries this copy
  // changed. Only a new folder takes the source's bits.
  std::set<std::string> touched;
  const PathRule dest_rule = path_rule(dest_side);
  for (std::size_t i : to_send) touched.insert(parent_path(dest_rule, plan.files[i].dest_path));
  for (std::size_t i : same_host) touched.insert(parent_path(dest_rule, plan.files[i].dest_path));
  for (const auto& link : plan.links) {
    if (!link.retime_only) touched.insert(parent_path(dest_rule, link.dest_path));
  }
  for (const auto& entry : plan.deletes) touched.insert(parent_path(dest_rule, entry.path));
  for (auto it = plan.dirs.rbegin(); it != plan.dirs.rend(); ++it) {
    std::optional<std::uint32_t> dir_mode;
    if (!it->existed && !mode && it->mode) dir_mode = *it->mode;
    std::optional<std::uint32_t> time = it->mtime;
    if (it->existed && it->dest_mtime == it->mtime && !touched.contains(it->dest_path)) time.reset();
    if (!dir_mode && !time) continue;
    auto setting = set_attrs(dest_side, it->dest_path, dir_mode, time, it->followed);
    co_await std::move(setting);
  }

  const bool want_sha = plan.files.size() == 1 && dir_sources == 0;
  const bool want_tree = job.srcs.size() == 1 && dir_sources == 1;
  if (want_sha || want_tree || options.verify) {
    const auto hash_start = std::chrono::steady_clock::now();
    std::map<Side, std::vector<const PlannedFile*>> missing;
    for (const auto& file : plan.files) {
      if (digests.contains(file.dest_path)) continue;
      // A file left alone because its size and time match is taken to hold the same bytes as
      // before; a digest of it from an earlier copy at that size and time stands for it.
      if (use_memo && file.decision == Decision::Unchanged && file.mtime) {
        if (auto known = memo.find(memo_place(file.source_side), file.source_path, file.size, *file.mtime)) {
          digests[file.dest_path] = std::move(*known);
          continue;
        }
      }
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
        if (hit == found->end()) continue;
        digests[file->dest_path] = hit->second;
        if (file->mtime) memo.remember(place, file->source_path, file->size, *file->mtime, hit->second, listed_at);
      }
    }
    if (job.hash_ms) {
      const auto spent = std::chrono::steady_clock::now() - hash_start;
      *job.hash_ms += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
    }
  }
  if (want_sha) {
    if (auto hit = digests.find(plan.files[0].dest_path); hit != digests.end()) result.sha256 = hit->second;
  }
  if (want_tree) {
    std::vector<std::pair<std::string, std::string>> pairs;
    bool complete = true;
    for (const auto& file : plan.files) {
      auto hit = digests.find(file.dest_path);
      if (hit == digests.end()) {
        complete = false;
        break;
      }
      pairs.emplace_back(file.rel_path, hit->second);
    }
    if (complete) result.tree_sha256 = tree_sha256(std::move(pairs));
  }
  if (options.verify && !plan.files.empty()) {
    std::vector<std::string> paths;
    for (const auto& file : plan.files) paths.push_back(file.dest_path);
    auto hashing = sha256_files(dest_side, paths);
    auto fresh = co_await std::move(hashing);
    if (!fresh) co_return fail(fresh.error());
    std::vector<std::string> differing;
    for (const auto& file : plan.files) {
      auto recorded = digests.find(file.dest_path);
      auto now = fresh->find(file.dest_path);
      if (recorded == digests.end() || now == fresh->end() || recorded->second != now->second) {
        differing.push_back(dest_side ? fmt::format("{}:{}", dest_side->alias, file.rel_path) : file.rel_path);
      }
    }
    if (!differing.empty()) {
      std::string named;
      for (std::size_t i = 0; i < differing.size() && i < 10; ++i) {
        if (i > 0) named += ", ";
        named += differing[i];
      }
      co_return fail(error_with_hint(
          error_new(ErrorCode::Remote, fmt::format("verification failed for {} file(s): {}", differing.size(), named)),
          "copy again with -c (compares content, not size+mtime); if it persists, check the destination disk (df -h) "
          "and filesystem"));
    }
    result.verified = true;
  }
  keep_first_changed(result, changes);
  co_return result;
}

}  // namespace pelk::transfer
