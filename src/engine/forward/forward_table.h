// The daemon's port forwards by id: each entry keeps the record it was registered with, the
// live counters its tasks share, the handle of its background task and, for a remote forward,
// the connection its listener is registered on. Forwards live only in memory.
//
// Lock order, outermost first: the table's mutex, an entry's listener slot, a connection's
// remote-forward statistics, a forward's last-error lock. Counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/protocol/forward_records.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

struct ForwardStats {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> reconnects{0};
  // A remote forward's listener is known to be registered on a live connection.
  std::atomic<bool> registered{false};
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;  // under last_error_mutex
};

// The connection a remote forward's listener is registered on; empty for other kinds.
struct ListenerSlot {
  std::mutex mutex;
  PooledConnectionPtr connection;  // under mutex
};

// A forward's background task (accept loop or watch task): whether it has ended, and the way
// to stop it. abort() is safe from any thread, any number of times.
class ForwardTask {
 public:
  // `closes_on`: where the aborter's work runs (a local listener's strand); a stop waits on it, so
  // that the port is closed once the stop has answered.
  explicit ForwardTask(std::function<void()> aborter = {}, std::optional<asio::any_io_executor> closes_on = {})
      : aborter_(std::move(aborter)), closes_on_(std::move(closes_on)) {}
  bool finished() const { return finished_.load(); }
  void mark_finished() { finished_.store(true); }
  bool aborted() const { return aborted_.load(); }
  void abort() {
    if (aborted_.exchange(true)) return;
    if (aborter_) aborter_();
  }
  const std::optional<asio::any_io_executor>& closes_on() const { return closes_on_; }

 private:
  std::function<void()> aborter_;
  std::optional<asio::any_io_executor> closes_on_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> aborted_{false};
};

struct ForwardEntry {
  ForwardInfo info;  // as registered: counters 0, alive, no last error; never updated
  std::shared_ptr<ForwardStats> stats;
  std::shared_ptr<ForwardTask> task;
  std::shared_ptr<ListenerSlot> slot;
};

class ForwardTable {
 public:
  // Stores the entry under its id; an id already in use is drawn again ("f" and 5 random
  // characters). Answers the id the entry got.
  std::string insert(ForwardEntry entry);
  std::optional<ForwardEntry> remove(const std::string& id);
  std::uint64_t count() const;
  // One live record per entry, oldest first.
  std::vector<ForwardInfo> list() const;
  // Stops every task without a word to any server, and empties the table (the process ends).
  void abort_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ForwardEntry> entries_;
  std::uint64_t inserted_ = 0;  // keeps entries of one millisecond in the order they came
  std::map<std::string, std::uint64_t> order_;
};

inline std::vector<ForwardInfo> list_forwards(const ForwardTable& table) { return table.list(); }
inline std::uint64_t forward_count(const ForwardTable& table) { return table.count(); }

// The entry's record with its live counters and state.
ForwardInfo forward_info_snapshot(const ForwardEntry& entry);

// One more failure, and its text as the last error.
void record_forward_failure(ForwardStats& stats, std::string text);

// Moves what a connection's forwarded-channel handling counted for this remote forward into
// its counters; every count is moved exactly once.
void collect_remote_forward_stats(const PooledConnection& connection, const ForwardSpec& spec, ForwardStats& stats);

}  // namespace pelk
