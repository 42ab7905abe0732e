#include "engine/exec/operation_shared.h"

namespace pelk {

// The by-value pointer keeps the flag alive for as long as the wait lasts.
asio::awaitable<void> wait_cancel_signal(std::shared_ptr<OperationShared> shared) {
  co_await shared->cancel.wait_until([](bool raised) { return raised; });
}

void store_sent_by_host(OperationShared& shared, const std::string& host, std::string stdout_path,
                        std::string stderr_path) {
  // Built before the lock is taken, which keeps the locked part to one move.
  Progress sent{std::string(kProgressSent), std::move(stdout_path), std::move(stderr_path)};
  std::lock_guard lock(shared.progress_mutex);
  shared.progress[host] = std::move(sent);
}

void store_text_by_host(OperationShared& shared, const std::string& host, std::string_view state) {
  std::string text(state);
  std::lock_guard lock(shared.progress_mutex);
  // Replaces the state alone, so paths set by store_sent_by_host remain.
  shared.progress[host].state = std::move(text);
}

ProgressMap progress_copy(const OperationShared& shared) {
  // Held until the returned copy is complete.
  std::lock_guard lock(shared.progress_mutex);
  return shared.progress;
}

}  // namespace pelk
