/*
 * Keeps the forwards in memory and turns them into reports on request. Two maps share the
 * forward's id as key, one holding the entry and one its arrival number, and they change together
 * under the table's mutex. Live counters and connections sit behind shared pointers in the entry,
 * so a listing merges them into a copy of the registered record and leaves the record itself as it
 * was.
 */
#include "engine/forward/forward_table.h"

#include <algorithm>

#include "core/text/random_id.h"
#include "engine/ssh/client_events.h"

namespace pelk {

std::string ForwardTable::insert(ForwardEntry entry) {
  std::lock_guard lock(mutex_);
  while (entries_.contains(entry.info.id)) entry.info.id = "f" + random_id(5);
  // Copied before the entry is moved from, because it keys both maps and is the answer.
  std::string id = entry.info.id;
  order_[id] = inserted_++;
  entries_[id] = std::move(entry);
  return id;
}

std::optional<ForwardEntry> ForwardTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  ForwardEntry out = std::move(it->second);
  entries_.erase(it);
  order_.erase(id);
  return out;
}

std::uint64_t ForwardTable::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<ForwardInfo> ForwardTable::list() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, ForwardInfo>> rows;
  rows.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) rows.emplace_back(order_.at(id), forward_info_snapshot(entry));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The first sort puts rows in arrival order and the stable one keeps that order among equal
  // times: rows created at 7, 5 and 5 with arrival numbers 0, 1 and 2 come out as 1, 2, 0.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.created_at < b.second.created_at; });
  std::vector<ForwardInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

void ForwardTable::abort_all() {
  std::map<std::string, ForwardEntry> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the aborters and the slot locks run without the table's mutex held.
    taken.swap(entries_);
    order_.clear();
  }
  for (auto& [id, entry] : taken) {
    if (entry.task) entry.task->abort();
    std::lock_guard lock(entry.slot->mutex);
    entry.slot->connection.reset();
  }
}

ForwardInfo forward_info_snapshot(const ForwardEntry& entry) {
  ForwardInfo out = entry.info;
  const bool remote = entry.info.spec.kind == ForwardKind::Remote;
  // A remote forward's counts build up on its connection, so they are moved into the stats before
  // the counters are read below.
  if (remote) {
    std::lock_guard lock(entry.slot->mutex);
    if (entry.slot->connection) collect_remote_forward_stats(*entry.slot->connection, entry.info.spec, *entry.stats);
  }
  {
    std::lock_guard lock(entry.stats->last_error_mutex);
    out.connections = entry.stats->connections.load();
    out.failures = entry.stats->failures.load();
    out.reconnects = entry.stats->reconnects.load();
    out.last_error = entry.stats->last_error;
  }
  // An ended task means not alive for every kind. A remote forward also needs its registered flag
  // and an open connection, so it shows as down until a lost listener is registered again.
  if (entry.task && entry.task->finished()) {
    out.alive = false;
  } else if (!remote) {
    out.alive = true;
  } else {
    bool live = false;
    if (entry.stats->registered.load()) {
      std::lock_guard lock(entry.slot->mutex);
      live = entry.slot->connection && !entry.slot->connection->closed();
    }
    out.alive = live;
  }
  return out;
}

void record_forward_failure(ForwardStats& stats, std::string text) {
  stats.failures.fetch_add(1);
  std::lock_guard lock(stats.last_error_mutex);
  stats.last_error = std::move(text);
}

void collect_remote_forward_stats(const PooledConnection& connection, const ForwardSpec& spec, ForwardStats& stats) {
  if (!connection.remote_forwards) return;
  auto taken = connection.remote_forwards->take_stats(ForwardKey{spec.bind_addr, spec.bind_port});
  if (!taken) return;
  stats.connections.fetch_add(taken->connections);
  stats.failures.fetch_add(taken->failures);
  if (taken->last_error) {
    std::lock_guard lock(stats.last_error_mutex);
    stats.last_error = std::move(taken->last_error);
  }
}

}  // namespace pelk
