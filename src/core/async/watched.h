// A value that coroutines can read at any time and wait on until it satisfies a condition:
// cancel flags, connection states. Setting it wakes every waiter to look again. The object
// must outlive the waits on it (keep it in a shared_ptr when its owner may go first).
#pragma once

#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/notifier.h"

namespace pelk::async {

template <class T>
struct Watch {
  WaitStatus status = WaitStatus::Cancelled;
  T value{};  // the value the wait saw last
  explicit operator bool() const { return status == WaitStatus::Ok; }
};

template <class T>
class Watched {
 public:
  explicit Watched(T initial = T{}) : value_(std::move(initial)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Stores `v` and wakes the waiters when it differs from the current value.
  void set(T v) {
    {
      std::lock_guard lock(mutex_);
      if (value_ == v) return;
      value_ = std::move(v);
    }
    changed_.notify_all();
  }

  // Completes when `pred(value)` holds (at once when it already does), or at the deadline.
  template <class Pred>
  asio::awaitable<Watch<T>> wait_until(Pred pred, Deadline deadline = std::nullopt) {
    for (;;) {
      std::uint64_t seen = changed_.generation();
      T now = get();
      if (pred(now)) co_return Watch<T>{WaitStatus::Ok, std::move(now)};
      Notified n = co_await changed_.wait(seen, deadline);
      if (!n) co_return Watch<T>{n.status, get()};
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  Notifier changed_;
};

}  // namespace pelk::async
