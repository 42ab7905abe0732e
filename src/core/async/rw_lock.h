// A fair async read-write lock: one queue in arrival order, so a waiting writer is never
// starved by readers that come after it; consecutive readers at the head share the lock.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/wait_room.h"

namespace pelk::async {

namespace detail {
class RwLockState;
}

// A held shared or exclusive lock; released when destroyed or by unlock().
class RwGuard {
 public:
  RwGuard() = default;
  RwGuard(std::shared_ptr<detail::RwLockState> state, bool exclusive);
  RwGuard(RwGuard&& other) noexcept;
  RwGuard& operator=(RwGuard&& other) noexcept;
  RwGuard(const RwGuard&) = delete;
  RwGuard& operator=(const RwGuard&) = delete;
  ~RwGuard();

  void unlock();
  bool exclusive() const { return exclusive_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::RwLockState> state_;
  bool exclusive_ = false;
};

struct RwAcquisition {
  WaitStatus status = WaitStatus::Cancelled;
  RwGuard guard;
  explicit operator bool() const { return status == WaitStatus::Ok; }
};

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  RwGuard try_lock_shared();
  RwGuard try_lock();
  asio::awaitable<RwAcquisition> lock_shared(Deadline deadline = std::nullopt);
  asio::awaitable<RwAcquisition> lock(Deadline deadline = std::nullopt);
  // Readers and writers waiting now (a snapshot).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace pelk::async
