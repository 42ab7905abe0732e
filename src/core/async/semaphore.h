// A fair counting semaphore for coroutines: waiters are served strictly in arrival order,
// a wait can give up on a deadline or on cancellation, and permits are RAII objects that
// go back by themselves, also when a granted waiter is never resumed.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/wait_room.h"

namespace pelk::async {

namespace detail {
class SemaphoreState;
}

// Held permits; released when destroyed or by release().
class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  void release();
  std::size_t count() const { return count_; }
  explicit operator bool() const { return count_ > 0; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

struct Acquisition {
  WaitStatus status = WaitStatus::Cancelled;
  Permit permit;
  explicit operator bool() const { return status == WaitStatus::Ok; }
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` permits now, but only when nobody waits before us and enough are free.
  Permit try_acquire(std::size_t n = 1);
  // Waits its turn for `n` permits; TimedOut at the deadline, Cancelled when the
  // awaiting coroutine's cancellation slot fires. `n` above the total never succeeds.
  asio::awaitable<Acquisition> acquire(std::size_t n = 1, Deadline deadline = std::nullopt);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace pelk::async
