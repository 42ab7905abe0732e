#include "update/download.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "platform/file_handle.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "update/durable_file.h"
#include "update/update_folder.h"
#include "update/updater.h"

namespace pelk::update {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t block_len(std::uint64_t size, std::uint64_t block, std::size_t i) {
  return std::min<std::uint64_t>(block, size - static_cast<std::uint64_t>(i) * block);
}
std::size_t block_count(std::uint64_t size, std::uint64_t block) {
  return static_cast<std::size_t>((size + block - 1) / block);
}

// Opens the staged file as a new one: never through a link, never over something already there.
Result<FileHandle> create_staged(const std::filesystem::path& staged) {
  return FileHandle::open(staged, FileOpenMode{.write = true, .create = true, .exclusive = true, .no_follow = true});
}

// The shared progress of one ranged download.
struct Blocks {
  std::mutex mu;
  std::vector<BlockState> table;
  std::mutex checkpoint_mu;  // one record write at a time
  std::mutex last_mu;
  Clock::time_point last_checkpoint = Clock::now();
};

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
  if (auto ok = write_package_meta(meta, meta_path); !ok) return ok;
  std::lock_guard last(b.last_mu);
  b.last_checkpoint = Clock::now();
  return {};
}

std::string http_failure(const ManifestFile& f, const std::string& error) { return fmt::format("{}: {}", f.name, error); }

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

std::optional<Meta> read_package_meta(const std::filesystem::path& path) {
  auto text = read_update_file(path);
  if (!text) return std::nullopt;
  auto value = parse_json_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& v = *value;
  auto sha = v.find("sha256");
  auto size = v.find("size");
  auto done = v.find("done");
  if (sha == v.end() || size == v.end() || done == v.end()) return std::nullopt;
  if (!sha->is_string() || !size->is_number_unsigned() || !done->is_array()) return std::nullopt;
  Meta m;
  m.sha256 = sha->get<std::string>();
  m.size = size->get<std::uint64_t>();
  for (const auto& d : *done) {
    if (!d.is_number_unsigned()) return std::nullopt;
    m.done.push_back(d.get<std::uint64_t>());
  }
  return m;
}

Result<void> write_package_meta(const Meta& meta, const std::filesystem::path& path) {
  return durable_replace_file(path, package_meta_text(meta));
}

bool can_resume_package(const std::filesystem::path& install_dir, std::uint64_t block_size, const Meta& meta,
                        const ManifestFile& file) {
  if (meta.sha256 != file.sha256 || meta.size != file.size) return false;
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
    std::uint64_t left = block_len(size, block_size, i) - std::min(b.done, block_len(size, block_size, i));
    if (left == 0) continue;
    bool candidate = b.active == 0 ||
                     (b.active == 1 && now >= b.last_progress && now - b.last_progress >= stall_time);
    if (!candidate) continue;
    if (!best || b.active < table[*best].active || (b.active == table[*best].active && left > best_left)) {
      best = i;
      best_left = left;
    }
  }
  return best;
}

namespace {

// The whole file in one response, into a fresh staged file; no record is kept.
std::pair<std::optional<DownloadResult>, std::string> stream_download(Updater& u, const ManifestFile& file,
                                                                      std::uint64_t offset, Clock::time_point deadline) {
  const auto staged = staged_package_path(u.install_dir, file.name);
  remove_file_retrying(staged, 3);
  remove_file_retrying(package_meta_path(u.install_dir, file.name), 3);
  auto out = create_staged(staged);
  if (!out) return {std::nullopt, fmt::format("create {}: {}", path_utf8(staged), out.error().message)};
  std::uint64_t written = 0;
  std::string failure;
  auto sink = [&](const HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) return true;  // the status is judged after the request
    if (u.stop.load() || Clock::now() > deadline) {
      failure = u.stop.load() ? "stopped" : "download took longer than 15 minutes";
      return false;
    }
    if (written + chunk.size() > file.size) {
      failure = fmt::format("{}: the server sent more than the signed {} bytes", file.name, file.size);
      return false;
    }
    if (auto ok = out->write_at(chunk, written); !ok) {
      failure = fmt::format("write {}: {}", path_utf8(staged), ok.error().message);
      return false;
    }
    written += chunk.size();
    report_download_progress(u, offset + written);
    return true;
  };
  RequestLimits limits{.total = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                       .stall = u.tuning.request_stall};
  if (limits.total.count() <= 0) limits.total = std::chrono::milliseconds(1);
  auto [resp, error] = u.http.get(file.url, {}, sink, limits);
  DownloadResult r{false, written};
  if (!failure.empty()) return {std::nullopt, failure};
  if (!resp) return {std::nullopt, http_failure(file, error)};
  if (resp->status != 200) return {std::nullopt, fmt::format("{}: HTTP {}", file.name, resp->status)};
  if (written != file.size) {
    return {std::nullopt, fmt::format("{}: the download ended after {} of {} bytes", file.name, written, file.size)};
  }
  if (auto ok = out->sync(); !ok) return {std::nullopt, fmt::format("flush {}: {}", path_utf8(staged), ok.error().message)};
  return {r, {}};
}

}  // namespace

std::pair<std::optional<DownloadResult>, std::string> download_package(Updater& u, const ManifestFile& file,
                                                                       std::uint64_t offset, Clock::time_point deadline) {
  const auto& t = u.tuning;
  const auto meta_path = package_meta_path(u.install_dir, file.name);
  if (auto meta = read_package_meta(meta_path); meta && can_resume_package(u.install_dir, t.block_size, *meta, file)) {
    bool complete = true;
    for (std::size_t i = 0; i < meta->done.size(); ++i) complete = complete && meta->done[i] == block_len(file.size, t.block_size, i);
    if (complete) {
      report_download_progress(u, offset + file.size);
      return {DownloadResult{true, 0}, {}};
    }
  }
  // Does the server answer ranges for this file, and is it large enough to use them?
  std::optional<ContentRange> probe_range;
  long probe_status = 0;
  {
    auto sink = [](const HttpResponse&, std::string_view chunk) { return chunk.size() <= 1; };
    RequestLimits limits{.total = std::chrono::milliseconds(30000), .stall = t.request_stall};
    auto [resp, error] = u.http.get(file.url, {"range: bytes=0-0"}, sink, limits);
    if (!resp) return {std::nullopt, http_failure(file, error)};
    probe_status = resp->status;
    if (resp->status == 206) {
      probe_range = parse_content_range(resp->header("content-range"));
      if (!probe_range || probe_range->first != 0 || probe_range->last != 0 || probe_range->total != file.size) {
        return {std::nullopt, fmt::format("{}: the server's range answer does not match the signed size", file.name)};
      }
    } else if (resp->status < 200 || resp->status > 299) {
      return {std::nullopt, fmt::format("{}: HTTP {}", file.name, resp->status)};
    }
  }
  if (probe_status != 206 || file.size < t.parallel_min_size) return stream_download(u, file, offset, deadline);

  const auto staged = staged_package_path(u.install_dir, file.name);
  auto blocks = std::make_shared<Blocks>();
  const std::size_t n = block_count(file.size, t.block_size);
  blocks->table.resize(n);
  bool resumed = false;
  if (auto meta = read_package_meta(meta_path); meta && can_resume_package(u.install_dir, t.block_size, *meta, file)) {
    for (std::size_t i = 0; i < n; ++i) blocks->table[i].done = meta->done[i];
    resumed = true;
  } else {
    remove_file_retrying(staged, 3);
    auto fresh = create_staged(staged);
    if (!fresh) return {std::nullopt, fmt::format("create {}: {}", path_utf8(staged), fresh.error().message)};
    if (auto ok = fresh->resize(file.size); !ok) {
      return {std::nullopt, fmt::format("size {}: {}", path_utf8(staged), ok.error().message)};
    }
    if (auto ok = write_package_meta(Meta{file.sha256, file.size, std::vector<std::uint64_t>(n, 0)}, meta_path); !ok) {
      return {std::nullopt, ok.error().message};
    }
  }
  auto out = FileHandle::open(staged, FileOpenMode{.write = true, .no_follow = true});
  if (!out) return {std::nullopt, fmt::format("open {}: {}", path_utf8(staged), out.error().message)};

  std::atomic<std::uint64_t> new_bytes{0};
  std::mutex failure_mu;
  std::string failure;
  auto failed = [&] {
    std::lock_guard lock(failure_mu);
    return !failure.empty();
  };
  auto set_failure = [&](std::string text) {
    std::lock_guard lock(failure_mu);
    if (failure.empty()) failure = std::move(text);
  };
  auto worker = [&] {
    while (!failed()) {
      if (u.stop.load()) return set_failure("stopped");
      if (Clock::now() > deadline) return set_failure("download took longer than 15 minutes");
      std::optional<std::size_t> pick;
      std::uint64_t from = 0, to = 0;
      bool all_done = true;
      {
        std::lock_guard lock(blocks->mu);
        auto now = Clock::now();
        pick = pick_download_block(blocks->table, file.size, t.block_size, t.block_stall_time, now);
        for (std::size_t i = 0; i < n; ++i) all_done = all_done && blocks->table[i].done == block_len(file.size, t.block_size, i);
        if (pick) {
          auto& b = blocks->table[*pick];
          ++b.active;
          b.last_progress = now;
          from = *pick * t.block_size + b.done;
          to = *pick * t.block_size + block_len(file.size, t.block_size, *pick) - 1;
        }
      }
      if (!pick) {
        if (all_done) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      const std::size_t i = *pick;
      std::uint64_t position = from;
      bool progressed = false;
      std::string attempt_error;
      auto sink = [&](const HttpResponse& head, std::string_view chunk) {
        if (head.status != 206) return true;
        auto range = parse_content_range(head.header("content-range"));
        if (!range || range->first != from || range->last != to || range->total != file.size) {
          attempt_error = fmt::format("{}: the server answered another range than asked", file.name);
          return false;
        }
        if (u.stop.load()) return false;
        if (position + chunk.size() > to + 1) {
          attempt_error = fmt::format("{}: the server sent more than the asked range", file.name);
          return false;
        }
        if (auto ok = out->write_at(chunk, position); !ok) {
          attempt_error = fmt::format("write {}: {}", path_utf8(staged), ok.error().message);
          return false;
        }
        position += chunk.size();
        new_bytes += chunk.size();
        progressed = true;
        std::uint64_t total = 0;
        {
          std::lock_guard lock(blocks->mu);
          auto& b = blocks->table[i];
          b.done = std::max(b.done, position - i * t.block_size);  // never lowered
          b.last_progress = Clock::now();
          for (const auto& s : blocks->table) total += s.done;
        }
        report_download_progress(u, offset + total);
        (void)checkpoint(*blocks, *out, file, meta_path, false, t.checkpoint_interval);
        return true;
      };
      RequestLimits limits{.total = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                           .stall = t.request_stall};
      if (limits.total.count() <= 0) limits.total = std::chrono::milliseconds(1);
      auto [resp, error] = u.http.get(file.url, {fmt::format("range: bytes={}-{}", from, to)}, sink, limits);
      if (attempt_error.empty()) {
        if (!resp) attempt_error = http_failure(file, error);
        else if (resp->status != 206) attempt_error = fmt::format("{}: HTTP {}", file.name, resp->status);
        else if (position != to + 1) attempt_error = fmt::format("{}: a block ended early", file.name);
      }
      std::lock_guard lock(blocks->mu);
      auto& b = blocks->table[i];
      --b.active;
      if (!attempt_error.empty()) {
        b.failures = progressed ? 1 : b.failures + 1;
        if (b.failures >= t.block_max_failures) set_failure(attempt_error);
      } else {
        b.failures = 0;
      }
    }
  };
  std::vector<std::thread> workers;
  const auto count = std::max<std::uint32_t>(1, std::min<std::uint32_t>(t.download_workers, static_cast<std::uint32_t>(n)));
  for (std::uint32_t w = 0; w < count; ++w) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  (void)checkpoint(*blocks, *out, file, meta_path, true, t.checkpoint_interval);
  if (!failure.empty()) return {std::nullopt, failure};
  return {DownloadResult{resumed, new_bytes.load()}, {}};
}

}  // namespace pelk::update
