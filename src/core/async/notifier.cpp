/*
 * Keeps a counter that each notification raises, and parks waiters together with the count they
 * last saw. A waiter completes once the two differ, so the order of a notification and the start
 * of a wait does not matter.
 */
#include "core/async/notifier.h"

#include <asio/use_awaitable.hpp>

namespace pelk::async {
namespace detail {

// Extra: the generation the waiter has seen.
class NotifierState : public Room<Notified, std::uint64_t> {
 public:
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  void notify_all() {
    {
      std::lock_guard lock(mutex_);
      // Must come before wake(): grant compares against this number and would otherwise leave the
      // waiters parked.
      ++generation_;
    }
    wake();
  }

  asio::awaitable<Notified> wait(std::uint64_t seen, Deadline deadline) {
    return park(asio::use_awaitable, seen, deadline);
  }

 private:
  void grant(Ready& ready) override {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // A waiter that saw 3 is released at 4 or at 6 alike; several notifications may thus end in
      // one wake-up.
      if ((*it)->extra != generation_) {
        ready.emplace_back(*it, Notified{WaitStatus::Ok, generation_});
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Notified abandoned(Node&, WaitStatus why) override { return Notified{why, generation_}; }

  std::uint64_t generation_ = 0;
};

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}
Notifier::~Notifier() = default;

std::uint64_t Notifier::generation() const { return state_->generation(); }
void Notifier::notify_all() { state_->notify_all(); }
asio::awaitable<Notified> Notifier::wait(std::uint64_t seen, Deadline deadline) {
  return state_->wait(seen, deadline);
}

}  // namespace pelk::async
