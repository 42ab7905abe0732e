/*
 * Keeps the operations of this process in a map and falls back on their record files for the rest.
 * mutex_ guards the map and each entry's record_mutex its record; where both are held, mutex_ is
 * taken first. Look-ups must try the map before the file, because loading a file that still says
 * queued or running marks it unknown. submit_operation saves a new record before it starts the
 * work, and wait_operation follows it by repeated look-ups.
 */
#include "engine/operations/registry.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/json/value.h"
#include "core/protocol/error_json.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "engine/operations/operation_store.h"
#include "platform/file_status.h"
#include "platform/path_text.h"
#include "store/host_operations.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {
namespace {

constexpr std::size_t kListLimit = 1000;

void merge_progress(ProgressMap& hosts, const ProgressMap& progress) {
  for (const auto& [host, p] : progress) hosts[host] = p;
}

bool record_file_exists(const std::filesystem::path& path) {
  auto st = file_status(path);
  return st && st->kind != FileKind::Missing;
}

// A repeated submit with the same id and fingerprint gets the existing record back instead of
// running the command twice; another fingerprint under that id is refused.
Result<OperationRecord> same_request(OperationRecord record, const std::string& fingerprint) {
  if (record.fingerprint != fingerprint) {
    return fail(ErrorCode::AlreadyExists, "operation id already belongs to a different request");
  }
  return record;
}

JsonValue summary(const std::string& id, const Result<OperationRecord>& found) {
  JsonValue item = JsonValue::object();
  item["id"] = id;
  // A record that cannot be loaded still gets an item, so one bad file does not spoil the list. It
  // has no created_at and is therefore sorted last.
  if (!found) {
    item["state"] = "unreadable";
    item["error"] = error_to_value(found.error());
    return item;
  }
  const OperationRecord& r = *found;
  item["state"] = r.state;
  item["created_at"] = r.created_at;
  JsonValue hosts = JsonValue::array();
  for (const auto& [host, progress] : r.hosts) hosts.push_back(host);
  item["hosts"] = std::move(hosts);
  item["error"] = r.error ? error_to_value(*r.error) : JsonValue(nullptr);
  item["persistence_error"] = r.persistence_error ? JsonValue(*r.persistence_error) : JsonValue(nullptr);
  return item;
}

// The ids of record files: "{id}.json", in listing order, at most `room` more of them.
void collect_file_ids(const std::filesystem::path& folder, std::vector<std::string>& ids) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  // Starts with the ids already collected, so an active operation that also has a file is listed
  // once.
  std::set<std::string> seen(ids.begin(), ids.end());
  std::size_t looked = 0;
  // Folder entries of any kind count towards the limit, which bounds the scan even when few of
  // them are records.
  for (; it != std::filesystem::directory_iterator() && looked < kListLimit && ids.size() < kListLimit;
       it.increment(ec)) {
    if (ec) break;
    ++looked;
    std::string name = path_utf8(it->path().filename());
    auto dot = name.rfind('.');
    // ".json" alone has no id and is skipped. "a.b.json" passes with the stem "a.b", which is no
    // valid operation id, so it is listed as unreadable.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string stem = name.substr(0, dot);
    if (!utf8::is_valid(stem) || !seen.insert(stem).second) continue;
    ids.push_back(std::move(stem));
  }
}

}  // namespace

OperationRegistry::OperationRegistry(DataDir dir, std::size_t operation_limit)
    : dir_(std::move(dir)), limit_(operation_limit) {}

OperationRecord operation_snapshot(OperationEntry& entry) {
  OperationRecord copy;
  {
    std::lock_guard lock(entry.record_mutex);
    copy = entry.record;
  }
  // Live progress is kept outside the record, so a copy of an active operation gets it merged in;
  // an ended one is returned as stored.
  if (is_operation_active(copy)) merge_progress(copy.hosts, progress_copy(*entry.shared));
  return copy;
}

Result<OperationRecord> OperationRegistry::submit_operation(std::string_view id, const ExecParams& params,
                                                            const OperationStarter& start) {
  auto path = operation_record_path(dir_, id);
  if (!path) return fail(path.error());
  const std::string fingerprint = operation_fingerprint(params);

  std::shared_ptr<OperationEntry> entry;
  OperationRecord record;
  {
    // Held from the look-up to the first save, so two submits of the same id cannot both find it
    // free and start the command twice.
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(std::string(id)); it != entries_.end()) {
      return same_request(operation_snapshot(*it->second), fingerprint);
    }
    // A file without a live entry is an earlier operation: its record is returned, as unknown if
    // it was still active, and nothing is started.
    if (record_file_exists(*path)) {
      auto loaded = load_operation_record(dir_, id);
      if (!loaded) return fail(loaded.error());
      return same_request(std::move(*loaded), fingerprint);
    }
    // Ended entries are dropped first, so only active operations count towards the limit.
    retain_active_operations();
    if (entries_.size() >= limit_) return fail(ErrorCode::Busy, "too many active operations; command was not sent");

    auto hosts = resolve_host_selector(open_host_store(dir_), params.host);
    if (!hosts) return fail(hosts.error());
    record = OperationRecord{.id = std::string(id), .state = std::string(kOperationQueued),
                             .created_at = now_rfc3339(), .fingerprint = fingerprint};
    // Each host is checked before anything is saved or started, so one faulty host configuration
    // refuses the whole operation.
    for (const auto& host : *hosts) {
      if (auto ok = check_host_config_errors(host); !ok) return fail(ok.error());
      record.hosts[host.alias] = Progress{.state = std::string(kProgressNotStarted)};
    }

    // In memory before the first save: whoever looks the id up meanwhile finds the live entry, never
    // the file (which a load would take for a dead daemon's record).
    entry = std::make_shared<OperationEntry>();
    entry->record = record;
    entries_.emplace(record.id, entry);
    Result<void> saved;
    {
      std::lock_guard record_lock(entry->record_mutex);
      saved = save_operation_record(dir_, entry->record);
    }
    // Nothing has started yet, so removing the entry keeps a command without a saved record from
    // being run.
    if (!saved) {
      entries_.erase(record.id);
      return fail(saved.error());
    }
  }
  // Called after mutex_ is released, so the starter may use the registry. The record returned
  // below is the queued copy and does not show what the starter changes.
  start(entry, params, std::chrono::steady_clock::now());
  return record;
}

// The caller must hold mutex_, which also covers a load that rewrites a stale record.
Result<OperationRecord> OperationRegistry::find_locked(std::string_view id) {
  if (auto it = entries_.find(std::string(id)); it != entries_.end()) return operation_snapshot(*it->second);
  return load_operation_record(dir_, id);
}

Result<OperationRecord> OperationRegistry::find_operation(std::string_view id) {
  if (auto ok = check_operation_id(id); !ok) return fail(ok.error());
  std::lock_guard lock(mutex_);
  return find_locked(id);
}

Result<OperationRecord> OperationRegistry::cancel_operation(std::string_view id) {
  if (auto ok = check_operation_id(id); !ok) return fail(ok.error());
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(std::string(id)); it != entries_.end()) {
      bool active;
      {
        std::lock_guard record_lock(it->second->record_mutex);
        active = is_operation_active(it->second->record);
      }
      // This only raises the flag; the record returned below may still say running. An id without
      // an active entry is just looked up.
      if (active) it->second->shared->cancel.set(true);
    }
  }
  return find_operation(id);
}

// The caller must hold mutex_.
void OperationRegistry::retain_active_operations() {
  std::erase_if(entries_, [](const auto& item) {
    std::lock_guard record_lock(item.second->record_mutex);
    return !is_operation_active(item.second->record);
  });
}

// The caller must hold mutex_. Ended entries can still be in the map, so each record's state is
// checked.
std::vector<std::string> OperationRegistry::active_operation_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_) {
    std::lock_guard record_lock(entry->record_mutex);
    if (is_operation_active(entry->record)) ids.push_back(id);
  }
  return ids;
}

std::size_t OperationRegistry::count_active_operations() {
  std::lock_guard lock(mutex_);
  return active_operation_ids().size();
}

JsonValue OperationRegistry::list_operations() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    ids = active_operation_ids();
  }
  // Active operations come first and take their places under the limit before any files do.
  if (ids.size() > kListLimit) ids.resize(kListLimit);
  collect_file_ids(dir_.operations_dir(), ids);

  std::vector<JsonValue> items;
  items.reserve(ids.size());
  // mutex_ is taken anew for each id, so an operation may end between collecting and look-up.
  // Listing also marks stale files as unknown, since the look-up loads them.
  for (const auto& id : ids) items.push_back(summary(id, find_operation(id)));
  std::stable_sort(items.begin(), items.end(), [](const JsonValue& a, const JsonValue& b) {
    auto at = a.find("created_at"), bt = b.find("created_at");
    bool ha = at != a.end() && at->is_string(), hb = bt != b.end() && bt->is_string();
    // Dated items go before undated ones, and two undated ones keep their order. The swapped
    // arguments below put the newest first.
    if (ha != hb) return ha;
    if (!ha) return false;
    return stamp_before(bt->get_ref<const std::string&>(), at->get_ref<const std::string&>());
  });
  JsonValue out = JsonValue::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// The registry is held by reference and must outlive the wait.
asio::awaitable<Result<OperationRecord>> wait_operation(OperationRegistry& registry, std::string id,
                                                        std::chrono::milliseconds timeout,
                                                        OperationWaitTiming timing) {
  auto deadline = std::chrono::steady_clock::now() + std::min(timeout, timing.cap);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    auto found = registry.find_operation(id);
    if (!found || !is_operation_active(*found)) co_return found;
    // Checked after the look-up, so a timeout of 0 still gives one fresh record. Running out of
    // time is no error: the still active record is returned.
    if (std::chrono::steady_clock::now() >= deadline) co_return found;
    // The pause is not shortened to fit the deadline: with a 100 ms timeout and a 30 ms poll, the
    // last look comes at about 120 ms.
    timer.expires_after(timing.poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace pelk
