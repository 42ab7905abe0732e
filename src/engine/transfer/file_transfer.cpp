#include "engine/transfer/file_transfer.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/notifier.h"
#include "core/runtime.h"
#include "core/text/ascii_case.h"
#include "engine/transfer/copy_digests.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/sha256_stream.h"

namespace pelk::transfer {

std::uint32_t now_unix_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint32_t>(secs);
}

bool is_cancelled(const std::shared_ptr<OperationShared>& control) { return control && control->cancel.get(); }

bool starts_crlf_script(std::string_view head) {
  if (!head.starts_with("#!")) return false;
  const std::size_t end = std::min(head.find('\n'), head.size());
  return head[end - 1] == '\r';
}

std::string crlf_script_warning(Side source_side, std::string_view source_path) {
  return fmt::format(
      "{} has CRLF line endings: its #! line fails on Unix (\"required file not found\"); convert it to LF and copy "
      "again",
      side_label(source_side, source_path));
}

namespace {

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

// One file's bytes in three stages, each a task of its own: the reader, the hash, the writer. The
// hash runs beside the transfer, never in its line: on a CPU without SHA instructions SHA-256 runs
// at about the speed of the wire, so hashing each block before the next read or write would make
// every copy take the time of both.
struct Pump {
  async::BoundedChannel<std::string> to_hash{2};
  async::BoundedChannel<std::string> queue{kQueueBlocks};
  async::Notifier done;
  std::mutex mutex;
  int running = 2;  // the reader and the hash
  // Touched by the reader alone until it ended.
  std::optional<Error> read_error;
  std::uint64_t bytes = 0;
  // From the first block of a file read from its start: it begins with "#!", and its first line
  // ends in CR LF.
  bool from_start = true;
  bool script = false;
  bool crlf = false;
  // Touched by the hash alone until it ended.
  Sha256Stream hash;
};

void stage_ended(Pump& pump) {
  {
    std::lock_guard lock(pump.mutex);
    --pump.running;
  }
  pump.done.notify_all();
}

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
      pump->crlf = starts_crlf_script(*block);
    }
    pump->bytes += block->size();
    auto sending = pump->to_hash.send(std::move(*block));
    if (auto sent = co_await std::move(sending); !sent) break;  // the writer stopped
  }
  pump->to_hash.close();
  stage_ended(*pump);
}

asio::awaitable<void> run_hash(std::shared_ptr<Pump> pump) {
  for (;;) {
    auto receiving = pump->to_hash.receive();
    auto got = co_await std::move(receiving);
    if (!got) break;
    std::string block = std::move(*got.item);
    // A small block costs less to hash here than to hand to another thread.
    if (block.size() >= kHashAsideBlock) {
      auto hashing = run_blocking([&pump, &block] { pump->hash.update(block); });
      co_await std::move(hashing);
    } else {
      pump->hash.update(block);
    }
    auto sending = pump->queue.send(std::move(block));
    if (auto sent = co_await std::move(sending); !sent) break;  // the writer stopped
  }
  // Either way the stages on both sides stop: the writer once it drained what was hashed, the
  // reader at its next block.
  pump->queue.close();
  pump->to_hash.close();
  stage_ended(*pump);
}

asio::awaitable<void> stages_stopped(std::shared_ptr<Pump> pump) {
  for (;;) {
    const std::uint64_t seen = pump->done.generation();
    {
      std::lock_guard lock(pump->mutex);
      if (pump->running == 0) co_return;
    }
    co_await pump->done.wait(seen);
  }
}

// The bits a written file ends with: the copy's mode, else those of the regular file it replaces
// (a file its owner made private stays private, whatever bits the source has), else the source's,
// setuid, setgid and sticky included.
std::optional<std::uint32_t> chosen_mode(const PlannedFile& file, std::optional<std::uint32_t> explicit_mode) {
  if (explicit_mode) return *explicit_mode & 07777u;
  if (file.dest_mode) return *file.dest_mode & 07777u;
  if (file.mode) return *file.mode & 07777u;
  return std::nullopt;
}

// OpenSSH's server answers a full disk, as any failure its protocol has no code for, with the bare
// "Failure": a failed write there says what space the file system holding the file has left, so a
// full disk reads as one. Only this failure asks; the space is read before the partial file goes.
asio::awaitable<Error> with_free_space(Side dest_side, const std::string& final_path, Error error) {
  constexpr std::string_view kBare = ": failure";
  const std::string_view message = error.message;
  if (!dest_side || !dest_side->sftp || dest_side->sftp->broken() || message.size() < kBare.size() ||
      !ascii_iequals(message.substr(message.size() - kBare.size()), kBare) ||
      !dest_side->sftp->has_extension("statvfs@openssh.com")) {
    co_return error;
  }
  auto asking = dest_side->sftp->statvfs(parent_path(path_rule(dest_side), final_path));
  auto space = co_await std::move(asking);
  if (!space) co_return error;
  error.message += fmt::format(" ({} bytes free on its file system{})", space->bytes_available(),
                               space->files_available == 0 ? ", no free inodes" : "");
  co_return error;
}

// One file: source -> `temp`, this run's partial name beside the destination -> mode, time ->
// rename. A failed write or close names the final path, the name the user gave.
// `wrote` is raised once the partial file was created or reopened.
asio::awaitable<Result<FileOutcome>> stream_file(const PlannedFile& file, Side dest_side,
                                             std::optional<std::uint32_t> explicit_mode,
                                             std::shared_ptr<OperationShared> control, const std::string& temp,
                                             bool& wrote) {
  if (is_cancelled(control)) co_return fail(copy_cancelled_error(0));
  auto opening = SourceFile::open(file.source_side, file.source_path, file.size);
  auto source = co_await std::move(opening);
  if (!source) co_return fail(source.error());
  (*source)->set_block_size(source_block_for(dest_side));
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
  asio::co_spawn(executor, run_hash(pump), asio::detached);
  Result<std::unique_ptr<TargetFile>> target;
  if (offset > 0) {
    auto resuming = TargetFile::resume(dest_side, temp, offset, file.dest_path);
    target = co_await std::move(resuming);
  } else {
    auto creating = TargetFile::create(dest_side, temp, create_perms, file.dest_path);
    target = co_await std::move(creating);
  }
  if (!target) {
    pump->queue.close();
    pump->to_hash.close();
    auto stopping = stages_stopped(pump);
    co_await std::move(stopping);
    auto closing = (*source)->close();
    co_await std::move(closing);
    auto noting = with_free_space(dest_side, file.dest_path, target.error());
    co_return fail(co_await std::move(noting));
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
      pump->to_hash.close();
      break;
    }
    auto writing = (*target)->write(std::move(*got.item));
    if (auto written = co_await std::move(writing); !written) {
      write_error = written.error();
      pump->queue.close();
      pump->to_hash.close();
      break;
    }
  }
  auto stopping = stages_stopped(pump);
  co_await std::move(stopping);
  auto closing_source = (*source)->close();
  co_await std::move(closing_source);
  const bool complete = !write_error && !pump->read_error;
  FileOutcome outcome;
  outcome.bytes = pump->bytes;
  outcome.resumed = offset > 0;
  // A resumed file's digest would cover only the new part.
  if (offset == 0 && complete) {
    outcome.digest = pump->hash.hex_digest();
  }

  std::optional<std::uint32_t> perms_now = perms;
  // A script from this machine whose bits are unknown still runs where it lands.
  if (!perms_now && pump->script && !file.source_side) perms_now = 0755u;
  if (pump->script && pump->crlf && dest_side) outcome.warning = crlf_script_warning(file.source_side, file.source_path);

  // The source's own time, also for a source changed just now: a change within the same second
  // after it was read is caught by the note of recent copies (recent_copies.h), never by a false time.
  const std::optional<std::uint32_t> time = file.mtime;
  // Bits and time in one step, on the open file just before it closes. The copy's --mode must
  // hold; otherwise a server that refuses the change leaves the file as created, never looser
  // than its bits for group and others, and a time that cannot be set only costs a resend next
  // time.
  std::optional<std::uint32_t> applied;
  const bool set_now = complete && (perms_now || time);
  FinishRequest request;
  if (set_now) {
    request.mode = perms_now;
    request.time = time;
  }
  // Where the side can, the rename goes with the close, once everything else succeeded.
  if (complete) request.rename_to = file.dest_path;
  auto finishing = (*target)->finish(std::move(request));
  auto finished = co_await std::move(finishing);
  if (write_error || !finished) {
    auto noting = with_free_space(dest_side, file.dest_path, write_error ? *write_error : finished.error());
    co_return fail(co_await std::move(noting));
  }
  if (pump->read_error) co_return fail(*pump->read_error);
  if (finished->renamed) co_return outcome;
  if (set_now) {
    if (!finished->attrs && explicit_mode) co_return fail(finished->attrs.error());
    if (finished->attrs) applied = time;
  }
  auto renaming = rename_into_place(dest_side, temp, file.dest_path, offset + outcome.bytes, applied);
  if (auto moved = co_await std::move(renaming); !moved) co_return fail(moved.error());
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<FileOutcome>> transfer_file(const PlannedFile& file, Side dest_side,
                                               std::optional<std::uint32_t> explicit_mode,
                                               std::shared_ptr<OperationShared> control) {
  // Each run writes a partial file of its own: two copies of one file (two daemons, two processes)
  // never write into, rename or remove each other's, so what a run renames into place is the file
  // it read and hashed. A large file goes on from a partial file an ended run left, taken over by
  // one rename; on a failure it is left under the name every run looks for.
  const RunMark run;
  const PathRule rule = path_rule(dest_side);
  const std::string temp = run_part_path(rule, file.dest_path, run.text());
  const bool large = file.size >= kResumeMinSize;
  if (large && !is_cancelled(control)) {
    auto taking = take_left_part(dest_side, file.dest_path, temp);
    co_await std::move(taking);
  }
  bool wrote = false;
  auto streaming = stream_file(file, dest_side, explicit_mode, std::move(control), temp, wrote);
  auto outcome = co_await std::move(streaming);
  if (outcome) co_return outcome;
  if (large) {
    auto leaving = rename_into_place(dest_side, temp, part_path(rule, file.dest_path));
    co_await std::move(leaving);
  } else if (wrote) {
    // Only a large file resumes from what arrived; a small one is sent whole again anyway, so its
    // partial file would only be litter.
    auto removing = remove_file(dest_side, temp);
    co_await std::move(removing);
  }
  // The run's partial file is named as the one every run knows: the mark would only lengthen the
  // message.
  Error error = outcome.error();
  const std::string known = part_path(rule, file.dest_path);
  for (std::size_t at = error.message.find(temp); at != std::string::npos; at = error.message.find(temp, at + known.size())) {
    error.message.replace(at, temp.size(), known);
  }
  co_return fail(std::move(error));
}

}  // namespace pelk::transfer
