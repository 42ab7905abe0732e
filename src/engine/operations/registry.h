// The daemon's table of recoverable operations, addressed by client-chosen ids: the operations this
// process started stay in memory while active (and until the next start prunes the finished ones);
// everything else answers from its record file. Behind exec_start and operation_status, _wait,
// _cancel, _list and _read.
//
// Locks, always in this order: the registry lock, then an entry's record lock, then its progress
// lock. The registry lock is held across file work (a load, the first save), so two starts of one id
// are decided one after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/operation_record.h"
#include "core/protocol/request.h"
#include "engine/exec/operation_shared.h"
#include "store/data_dir.h"

namespace pelk {

// One operation in memory, shared by the registry and the operation's run task.
struct OperationEntry {
  std::mutex record_mutex;  // the record lock; held while the record is saved
  OperationRecord record;
  std::shared_ptr<OperationShared> shared = std::make_shared<OperationShared>();
};

// Starts the run task of an operation just registered (detached; nothing waits for it). Called once
// per new operation, after the registry lock is released.
using OperationStarter = std::function<void(std::shared_ptr<OperationEntry> entry, ExecParams params,
                                            std::chrono::steady_clock::time_point submitted)>;

struct OperationWaitTiming {
  std::chrono::milliseconds cap{90000};  // longest wait, whatever the client asks
  std::chrono::milliseconds poll{100};   // pause between two looks
};

class OperationRegistry {
 public:
  OperationRegistry(DataDir dir, std::size_t operation_limit);
  OperationRegistry(const OperationRegistry&) = delete;
  OperationRegistry& operator=(const OperationRegistry&) = delete;

  const DataDir& data_dir() const { return dir_; }

  // exec_start. The same id with the same request answers the existing operation (in memory or on
  // disk, whatever its state) and starts nothing; with another request ALREADY_EXISTS. A new id is
  // refused with BUSY at the limit of active operations, gets its hosts resolved, is registered and
  // saved "queued", and only then started. A refusal registers nothing and sends nothing.
  Result<OperationRecord> submit_operation(std::string_view id, const ExecParams& params,
                                           const OperationStarter& start);
  // operation_status: a copy of the record, with the live progress of an active one.
  Result<OperationRecord> find_operation(std::string_view id);
  // operation_cancel: raises the cancel flag of an active operation in memory, then answers as
  // find_operation. The final state is the run task's to write.
  Result<OperationRecord> cancel_operation(std::string_view id);
  // operation_list: summaries of the active operations and of the record files (at most 1000),
  // newest first, unreadable ones last. Never fails.
  JsonValue list_operations();
  // operation_read: up to `limit` (4 to 1048576) bytes of a host's capture file from `offset`.
  Result<JsonValue> read_operation_output(std::string_view id, const std::optional<std::string>& host,
                                          std::string_view stream, std::uint64_t offset, std::uint64_t limit);
  // Queued or running operations in memory.
  std::size_t count_active_operations();

 private:
  // With the registry lock held.
  Result<OperationRecord> find_locked(std::string_view id);
  void retain_active_operations();
  std::vector<std::string> active_operation_ids();

  DataDir dir_;
  std::size_t limit_;
  std::mutex mutex_;  // the registry lock
  std::map<std::string, std::shared_ptr<OperationEntry>> entries_;
};

// A copy of the entry's record; an active one with the live progress merged in.
OperationRecord operation_snapshot(OperationEntry& entry);

// operation_wait: looks every `poll` until the operation is no longer active or the smaller of
// `timeout` and the cap has passed, and answers the last look (still active when it timed out).
// A timeout of 0 looks once. Holds no lock while it sleeps.
asio::awaitable<Result<OperationRecord>> wait_operation(OperationRegistry& registry, std::string id,
                                                        std::chrono::milliseconds timeout,
                                                        OperationWaitTiming timing = {});

}  // namespace pelk
