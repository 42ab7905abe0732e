// What one recoverable operation shares with the exec of each of its hosts: the cancel flag and the
// live per-host progress that status reads show between two saves of the record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/watched.h"
#include "core/protocol/operation_record.h"  // Progress, ProgressMap

namespace pelk {

struct OperationShared {
  // Raised once by a cancel (set(true) wakes every waiter); never lowered.
  async::Watched<bool> cancel{false};
  // Guarded by progress_mutex (the progress lock; taken after a record lock, never before).
  mutable std::mutex progress_mutex;
  ProgressMap progress;
};

// Completes once the cancel flag is raised (at once when it already is). Cancellable through the
// awaiting coroutine's cancellation slot.
asio::awaitable<void> wait_cancel_signal(std::shared_ptr<OperationShared> shared);

// The host's command went out: its entry becomes "sent" with its two capture files.
void store_sent_by_host(OperationShared& shared, const std::string& host, std::string stdout_path,
                        std::string stderr_path);
// Sets the host's state word, making an entry without paths when it has none.
void store_text_by_host(OperationShared& shared, const std::string& host, std::string_view state);
// A copy of the progress map, taken under its lock.
ProgressMap progress_copy(const OperationShared& shared);

}  // namespace pelk
