/*
 * Fetches a file of known size into a staged file and keeps a JSON record beside it that counts
 * the bytes finished in each block. A complete record ends the call without a request; otherwise a
 * one-byte range probe settles the server's size and whether the file comes as one stream or as
 * parallel blocks. Block workers share one table under a mutex: each claims a block, requests its
 * missing tail, writes it and raises the count. Checkpoints copy those counts, flush the file and
 * then replace the record, and that order is what makes a later resume valid.
 */
#include "update/download.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/json/read.h"
#include "core/json/text_source.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "platform/file_handle.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "update/durable_file.h"
#include "update/update_folder.h"
#include "update/updater.h"

namespace pelk::update {
namespace {

using Clock = std::chrono::steady_clock;

// The last block is the short one: size 10 in blocks of 4 gives 4, 4 and 2. The index must be
// below block_count, or the unsigned subtraction wraps.
std::uint64_t block_len(std::uint64_t size, std::uint64_t block, std::size_t i) {
  return std::min<std::uint64_t>(block, size - static_cast<std::uint64_t>(i) * block);
}
// Rounds up, so size 10 in blocks of 4 is (10 + 3) / 4 = 3 blocks; an empty file has none.
std::size_t block_count(std::uint64_t size, std::uint64_t block) {
  return static_cast<std::size_t>((size + block - 1) / block);
}

// Opens the staged file as a new one: never through a link, never over something already there.
Result<FileHandle> create_staged(const std::filesystem::path& staged) {
  return FileHandle::open(staged, FileOpenMode{.write = true, .create = true, .exclusive = true, .no_follow = true});
}

// The shared progress of one ranged download.
struct Blocks {
  // Guards the table while workers run. It is held for short reads and updates, not across network
  // or disk work.
  std::mutex mu;
  std::vector<BlockState> table;
  std::mutex checkpoint_mu;  // one record write at a time
  std::mutex last_mu;
  Clock::time_point last_checkpoint = Clock::now();
};

// Makes the current counts durable. A forced call waits for its turn to write; a periodic one
// returns success without writing when the interval has not passed or another worker is already
// writing, so workers don't queue behind a slow flush.
Result<void> checkpoint(Blocks& b, FileHandle& out, const ManifestFile& file, const std::filesystem::path& meta_path, bool force,
                        std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> writer(b.checkpoint_mu, std::defer_lock);
  if (force) {
    writer.lock();
  } else {
    {
      std::lock_guard last(b.last_mu);
      if (Clock::now() - b.last_checkpoint < interval) return {};
    }
    if (!writer.try_lock()) return {};
  }
  Meta meta{file.sha256, file.size, {}};
  {
    std::lock_guard lock(b.mu);
    for (const auto& s : b.table) meta.done.push_back(s.done);
  }
  // Counts are copied before the flush, so a record never claims bytes not yet on the disk.
  if (auto ok = out.sync(); !ok) return ok;
  // When the flush or this write fails, last_checkpoint stays as it was, so the next periodic call
  // tries again without waiting out another interval.
  if (auto ok = write_package_meta(meta, meta_path); !ok) return ok;
  std::lock_guard last(b.last_mu);
  b.last_checkpoint = Clock::now();
  return {};
}

}  // namespace

std::string package_meta_text(const Meta& meta) {
  JsonValue v = JsonValue::object();
  v["sha256"] = meta.sha256;
  v["size"] = meta.size;
  JsonValue done = JsonValue::array();
  for (auto d : meta.done) done.push_back(d);
  v["done"] = std::move(done);
  return json_to_compact_text(v);
}

// Unknown members are skipped, but a missing member, a wrong type or a failed finish gives no
// record at all, which makes the caller start the file afresh.
std::optional<Meta> read_package_meta(const std::filesystem::path& path) {
  auto text = read_update_file(path);
  if (!text) return std::nullopt;
  // Member by member: a record that gives one twice reads as no record, whichever value is right.
  JsonTextSource source(*text);
  auto kind = source.peek();
  if (!kind || *kind != JsonKind::Object || !source.enter_object()) return std::nullopt;
  Meta m;
  bool sha = false, size = false, done = false;
  for (;;) {
    auto key = source.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (**key == "sha256") {
      auto value = read_json_text(source);
      if (sha || !value) return std::nullopt;
      m.sha256 = std::move(*value);
      sha = true;
    } else if (**key == "size") {
      auto value = read_json_unsigned(source, kMax, "u64");
      if (size || !value) return std::nullopt;
      m.size = *value;
      size = true;
    } else if (**key == "done") {
      auto value = read_json_array<std::uint64_t>(source, [&](JsonSource& s) { return read_json_unsigned(s, kMax, "u64"); });
      if (done || !value) return std::nullopt;
      m.done = std::move(*value);
      done = true;
    } else if (!source.skip()) {
      return std::nullopt;
    }
  }
  if (!sha || !size || !done || !source.finish()) return std::nullopt;
  return m;
}

Result<void> write_package_meta(const Meta& meta, const std::filesystem::path& path) {
  return durable_replace_file(path, package_meta_text(meta));
}

bool can_resume_package(const std::filesystem::path& install_dir, std::uint64_t block_size, const Meta& meta,
                        const ManifestFile& file) {
  if (meta.sha256 != file.sha256 || meta.size != file.size) return false;
  // The count list must fit the present block size: size 10 in blocks of 4 needs exactly 3
  // entries. Checking this first also keeps the index in range for block_len below.
  if (meta.done.size() != block_count(file.size, block_size)) return false;
  for (std::size_t i = 0; i < meta.done.size(); ++i) {
    if (meta.done[i] > block_len(file.size, block_size, i)) return false;
  }
  auto st = file_status(staged_package_path(install_dir, file.name), false);
  if (!st || st->kind != FileKind::Regular) return false;
  return st->size == file.size && st->link_count == 1;
}

std::optional<std::size_t> pick_download_block(const std::vector<BlockState>& table, std::uint64_t size,
                                               std::uint64_t block_size, std::chrono::milliseconds stall_time,
                                               Clock::time_point now) {
  std::optional<std::size_t> best;
  std::uint64_t best_left = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& b = table[i];
    // The count is capped at the block's length, so the unsigned subtraction can't wrap; a full
    // block leaves 0 and is passed over.
    std::uint64_t left = block_len(size, block_size, i) - std::min(b.done, block_len(size, block_size, i));
    if (left == 0) continue;
    // A block with one worker is free again once it has made no progress for stall_time, and one
    // with two workers is not offered, so at most two work on the same block.
    bool candidate = b.active == 0 ||
                     (b.active == 1 && now >= b.last_progress && now - b.last_progress >= stall_time);
    if (!candidate) continue;
    // The strict comparison keeps the earlier block on a tie: idle blocks with 4, 4 and 2 bytes
    // left give block 0.
    if (!best || b.active < table[*best].active || (b.active == table[*best].active && left > best_left)) {
      best = i;
      best_left = left;
    }
  }
  return best;
}

namespace {

std::uint64_t block_start(std::uint64_t block, std::size_t i) { return static_cast<std::uint64_t>(i) * block; }

// The body length a response announces exactly, if it does.
std::optional<std::uint64_t> announced_length(const HttpResponse& head) {
  auto text = head.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole header value must be a decimal number that fits 64 bits. Trailing characters or an
  // overflow count as no announced length, not as a partial value.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// The counts of a finished file, which is what a record must equal to skip the download: size 10
// in blocks of 4 gives 4, 4, 2.
std::vector<std::uint64_t> complete_counts(std::uint64_t size, std::uint64_t block) {
  std::vector<std::uint64_t> done;
  for (std::size_t i = 0; i < block_count(size, block); ++i) done.push_back(block_len(size, block, i));
  return done;
}

// The request timeout applies to the head and to each chunk separately, while the deadline is one
// fixed moment shared by all requests of the download.
RequestLimits download_limits(const Updater& u, Clock::time_point deadline, std::function<bool()> cancelled = {}) {
  return RequestLimits{.head = u.tuning.request_timeout,
                       .chunk = u.tuning.request_timeout,
                       .deadline = deadline,
                       .deadline_text = std::string(kDownloadBudgetText),
                       .cancelled = std::move(cancelled)};
}

using Fetched = std::pair<std::optional<bool>, std::string>;
// An empty first member means failure with its text; a successful download gives true or false
// there instead, for earlier progress reused or not.
Fetched failure(std::string text) { return {std::nullopt, std::move(text)}; }

// The whole file in one response, written in order into a fresh staged file; a complete resume
// record follows its flush, so a later call finds it done.
Fetched stream_download(Updater& u, const ManifestFile& file, std::uint64_t offset, Clock::time_point deadline,
                        std::uint64_t& fetched) {
  const auto staged = staged_package_path(u.install_dir, file.name);
  const auto meta_path = package_meta_path(u.install_dir, file.name);
  // The record goes before the file it describes, so an interruption between the two removals
  // can't leave counts for a file that is gone.
  remove_file_retrying(meta_path, 3);
  remove_file_retrying(staged, 3);
  auto out = create_staged(staged);
  if (!out) return failure(out.error().message);
  std::uint64_t written = 0;
  std::string error;
  // The head is judged before any of its body is taken.
  auto head_error = [&](const HttpResponse& head) -> std::optional<std::string> {
    // The request carries no range, so a 206 would be only a part of the file and is refused along
    // with the statuses outside 200 to 299.
    if (head.status == 206 || head.status < 200 || head.status > 299) return fmt::format("{}: HTTP {}", file.name, head.status);
    if (auto length = announced_length(head); length && *length != file.size) {
      return fmt::format("{}: server size differs from the manifest", file.name);
    }
    return std::nullopt;
  };
  bool head_judged = false;
  auto sink = [&](const HttpResponse& head, std::string_view chunk) {
    if (!head_judged) {
      head_judged = true;
      if (auto e = head_error(head)) {
        error = *e;
        return false;
      }
    }
    if (u.stop.load()) {
      error = "stopped";
      return false;
    }
    // Checked before the write, so the staged file can't grow past the manifest's size even when
    // the server announced no length.
    if (written + chunk.size() > file.size) {
      error = fmt::format("{}: more data than the manifest size", file.name);
      return false;
    }
    if (auto ok = out->write_at(chunk, written); !ok) {
      error = ok.error().message;
      return false;
    }
    written += chunk.size();
    fetched += chunk.size();
    report_download_progress(u, offset + written);
    return true;
  };
  auto [resp, get_error] = u.http.get(file.url, {}, sink, download_limits(u, deadline));
  // The sink's own error comes first, since it names the reason why the sink ended the transfer.
  if (!error.empty()) return failure(error);
  if (!resp) return failure(get_error);
  // A response without a body never reaches the sink, so its head is judged here.
  if (!head_judged) {
    if (auto e = head_error(*resp)) return failure(*e);
  }
  // Catches a body that ended early, which a response without an announced length would not
  // otherwise reveal.
  if (written != file.size) return failure(fmt::format("{}: truncated at {}/{}", file.name, written, file.size));
  if (auto ok = out->sync(); !ok) return failure(ok.error().message);
  if (auto ok = write_package_meta(Meta{file.sha256, file.size, complete_counts(file.size, u.tuning.block_size)}, meta_path);
      !ok) {
    return failure(ok.error().message);
  }
  return {false, {}};
}

}  // namespace

std::pair<std::optional<bool>, std::string> download_package(Updater& u, const ManifestFile& file, std::uint64_t offset,
                                                             Clock::time_point deadline, std::uint64_t& fetched) {
  const auto& t = u.tuning;
  const auto meta_path = package_meta_path(u.install_dir, file.name);
  // This path makes no request and does not look at the digest of the bytes; it relies on the
  // record and on the staged file's size and kind.
  if (auto meta = read_package_meta(meta_path); meta && can_resume_package(u.install_dir, t.block_size, *meta, file) &&
                                                meta->done == complete_counts(file.size, t.block_size)) {
    report_download_progress(u, offset + file.size);
    return {true, {}};
  }
  // The probe: does the server answer ranges for this file, and how large does it say it is? Only
  // its head is looked at.
  std::uint64_t server_size = 0;
  bool ranged = false;
  {
    auto no_body = [](const HttpResponse&, std::string_view) { return false; };
    auto limits = download_limits(u, deadline);
    limits.head_only = true;
    auto [resp, error] = u.http.get(file.url, {"range: bytes=0-0"}, no_body, limits);
    if (!resp) return failure(error);
    if (resp->status == 206) {
      auto range = parse_content_range(resp->header("content-range"));
      // Bytes 0-0 were asked for, so any other range means the total beside it can't be relied on.
      if (!range || range->first != 0 || range->last != 0) return failure(fmt::format("{}: bad Content-Range on probe", file.name));
      server_size = range->total;
      ranged = true;
    } else if (resp->status >= 200 && resp->status <= 299) {
      // Without a usable length the size becomes 0, which the comparison below refuses unless the
      // manifest's size is 0 too.
      server_size = announced_length(*resp).value_or(0);
    } else {
      return failure(fmt::format("{}: HTTP {}", file.name, resp->status));
    }
  }
  if (server_size != file.size) {
    return failure(fmt::format("{}: server size {}, manifest size {}", file.name, server_size, file.size));
  }
  if (!ranged || file.size < t.parallel_min_size) return stream_download(u, file, offset, deadline, fetched);

  const auto staged = staged_package_path(u.install_dir, file.name);
  auto blocks = std::make_shared<Blocks>();
  const std::size_t n = block_count(file.size, t.block_size);
  blocks->table.resize(n);
  bool resumed = false;
  if (auto meta = read_package_meta(meta_path); meta && can_resume_package(u.install_dir, t.block_size, *meta, file)) {
    // Each block goes on from its recorded count, so only the missing tails are requested.
    for (std::size_t i = 0; i < n; ++i) blocks->table[i].done = meta->done[i];
    resumed = true;
  } else {
    remove_file_retrying(staged, 3);
    auto fresh = create_staged(staged);
    if (!fresh) return failure(fresh.error().message);
    // The file has its full length before any byte arrives: blocks land at their own offsets.
    if (auto ok = fresh->resize(file.size); !ok) return failure(ok.error().message);
    if (auto ok = write_package_meta(Meta{file.sha256, file.size, std::vector<std::uint64_t>(n, 0)}, meta_path); !ok) {
      return failure(ok.error().message);
    }
  }
  auto out = FileHandle::open(staged, FileOpenMode{.read = true, .write = true, .no_follow = true});
  if (!out) return failure(out.error().message);
  const auto now = Clock::now();
  for (auto& b : blocks->table) b.last_progress = now;
  blocks->last_checkpoint = now;

  // Workers add to this atomic, and the caller's plain counter is raised once after the join.
  // Bytes that two workers both fetched for a taken-over block count twice.
  std::atomic<std::uint64_t> fetched_here{0};
  std::mutex failure_mu;
  std::string failed_with;
  // The first failing worker ends the download; the others are abandoned where they stand.
  std::atomic<bool> abandoned{false};
  bool out_of_time = false;
  auto fail_download = [&](std::string text, bool budget = false) {
    std::lock_guard lock(failure_mu);
    // The first failure is the one reported; later ones are mostly consequences of it. The budget
    // flag is set together with the text it belongs to.
    if (failed_with.empty()) {
      failed_with = std::move(text);
      out_of_time = budget;
    }
    abandoned = true;
  };
  // Reads the table without locking: callers hold the table's mutex, or run after the workers have
  // been joined.
  auto incomplete = [&](std::size_t i) { return blocks->table[i].done < block_len(file.size, t.block_size, i); };

  auto worker = [&] {
    for (;;) {
      if (abandoned.load()) return;
      if (Clock::now() >= deadline) return fail_download(std::string(kDownloadBudgetText), true);
      if (u.stop.load()) return fail_download("stopped");
      std::size_t i = 0;
      std::uint64_t pos = 0;
      {
        std::unique_lock lock(blocks->mu);
        const auto picked_at = Clock::now();
        auto pick = pick_download_block(blocks->table, file.size, t.block_size, t.block_stall_time, picked_at);
        if (!pick) {
          bool some_incomplete = false, some_active = false;
          for (std::size_t k = 0; k < n; ++k) {
            some_incomplete = some_incomplete || incomplete(k);
            some_active = some_active || blocks->table[k].active > 0;
          }
          lock.unlock();
          // With no block to pick, an incomplete one must still be in another worker's hands, so
          // this worker waits; it leaves once all blocks are complete.
          if (!(some_incomplete && some_active)) return;
          // Idle workers stay near, to take over a block whose worker stalls.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        i = *pick;
        auto& b = blocks->table[i];
        // The claim is made under the same lock as the pick, so two workers can't both take a
        // block as idle. Resetting last_progress gives the new request a full stall period.
        ++b.active;
        b.last_progress = picked_at;
        pos = b.done;
      }
      const std::uint64_t start = block_start(t.block_size, i);
      const std::uint64_t len = block_len(file.size, t.block_size, i);
      // Range ends are inclusive. For size 10 in blocks of 4, block 2 starts at 8 with length 2;
      // with 1 byte done the request is bytes=9-9.
      const std::uint64_t first = start + pos;
      const std::uint64_t last = start + len - 1;
      bool progressed = false;
      bool head_judged = false;
      bool finished_by_other = false;
      std::string attempt_error;
      auto head_error = [&](const HttpResponse& head) -> std::optional<std::string> {
        // A 200 would carry the file from its first byte, and writing that at this block's offset
        // would corrupt the staged file.
        if (head.status != 206) return fmt::format("expected 206, got {}", head.status);
        auto range = parse_content_range(head.header("content-range"));
        if (!range || range->first != first || range->last != last || range->total != file.size) {
          return fmt::format("Content-Range does not match bytes {}-{}/{}", first, last, file.size);
        }
        return std::nullopt;
      };
      auto sink = [&](const HttpResponse& head, std::string_view chunk) {
        if (!head_judged) {
          head_judged = true;
          if (auto e = head_error(head)) {
            attempt_error = *e;
            return false;
          }
        }
        if (u.stop.load()) {
          attempt_error = "stopped";
          return false;
        }
        // Keeps a worker inside its own block; an oversized body would otherwise run into the next
        // block's bytes.
        if (pos + chunk.size() > len) {
          attempt_error = "more data than requested";
          return false;
        }
        {
          std::lock_guard lock(blocks->mu);
          // On a taken-over block the other worker may have reached the end first. Stopping then
          // is a success, so no error text is set.
          if (blocks->table[i].done >= len) {
            finished_by_other = true;
            return false;
          }
        }
        // The bytes are written before the count is raised, so a count copied by a checkpoint
        // covers only bytes already handed to the file.
        if (auto ok = out->write_at(chunk, start + pos); !ok) {
          attempt_error = ok.error().message;
          return false;
        }
        pos += chunk.size();
        fetched_here += chunk.size();
        progressed = true;
        std::uint64_t sum = 0;
        {
          std::lock_guard lock(blocks->mu);
          auto& b = blocks->table[i];
          // Two workers may be at different positions: with 3 recorded, one that has reached 2
          // leaves it at 3. Each began at a recorded count and writes without gaps, so the larger
          // value still means an unbroken run from the block's start.
          b.done = std::max(b.done, pos);  // never lowered
          b.last_progress = Clock::now();
          for (const auto& s : blocks->table) sum += s.done;
        }
        report_download_progress(u, offset + sum);
        (void)checkpoint(*blocks, *out, file, meta_path, false, t.checkpoint_interval);
        return true;
      };
      auto [resp, get_error] = u.http.get(file.url, {fmt::format("range: bytes={}-{}", first, last)}, sink,
                                          download_limits(u, deadline, [&] { return abandoned.load(); }));
      // A sink that stopped because the block was finished elsewhere makes the transfer end early,
      // and that error must not count against the block.
      if (attempt_error.empty() && !finished_by_other) {
        if (!resp) attempt_error = get_error;
        else if (!head_judged) attempt_error = head_error(*resp).value_or("");
      }
      // This lock is still held when fail_download takes failure_mu below, so code holding
      // failure_mu must not lock the table.
      std::lock_guard lock(blocks->mu);
      auto& b = blocks->table[i];
      // Compares the shared count, not this worker's position: a short response does no harm when
      // another worker has completed the block.
      if (attempt_error.empty() && b.done < len) attempt_error = fmt::format("block {} truncated at {}/{}", i, pos, len);
      --b.active;
      if (attempt_error.empty()) {
        b.failures = 0;
        continue;
      }
      if (abandoned.load()) return;
      // The limits handed this text to the transfer as its deadline error, so equality tells a
      // spent budget from an ordinary failure, which may be retried.
      if (get_error == kDownloadBudgetText) return fail_download(std::string(kDownloadBudgetText), true);
      // Only attempts in a row that bring no bytes add up: fail, fail, progress then error, fail
      // gives 1, 2, 0, 1. Below the limit the loop picks again and continues from the recorded
      // count.
      b.failures = progressed ? 0 : b.failures + 1;
      if (b.failures >= t.block_max_failures || u.stop.load()) {
        return fail_download(fmt::format("{} block {}: {}", file.name, i, attempt_error));
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::uint32_t w = 0; w < t.download_workers; ++w) workers.emplace_back(worker);
  // The workers use this function's locals by reference, so all must end before it returns.
  for (auto& w : workers) w.join();
  fetched += fetched_here.load();
  // An abandoned download keeps only its last periodic checkpoint.
  if (!out_of_time) (void)checkpoint(*blocks, *out, file, meta_path, true, t.checkpoint_interval);
  // Returned only after the forced checkpoint was tried, so a stopped or failed download can be
  // continued by a later call.
  if (!failed_with.empty()) return failure(failed_with);
  for (std::size_t i = 0; i < n; ++i) {
    if (incomplete(i)) return failure(fmt::format("{}: incomplete", file.name));
  }
  // The checkpoint's result was ignored above; here a failed flush does fail the download.
  if (auto ok = out->sync(); !ok) return failure(ok.error().message);
  return {resumed, {}};
}

}  // namespace pelk::update
