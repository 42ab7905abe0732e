// A wake-all notification with a generation counter. A waiter reads generation() before it
// looks at the shared state, then waits for a generation past the one it read, so a
// notification between its look and its sleep is never lost. Keeps no permits.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/wait_room.h"

namespace pelk::async {

namespace detail {
class NotifierState;
}

struct Notified {
  WaitStatus status = WaitStatus::Cancelled;
  std::uint64_t generation = 0;  // the generation when the wait ended
  explicit operator bool() const { return status == WaitStatus::Ok; }
};

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t generation() const;
  // Advances the generation and wakes every current waiter.
  void notify_all();
  // Completes (Ok) as soon as the generation differs from `seen`: at once when it already does.
  asio::awaitable<Notified> wait(std::uint64_t seen, Deadline deadline = std::nullopt);

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace pelk::async
