/*
 * Keeps a count of free permits and hands them out through the queue inherited from Room. A
 * request that has to wait is parked there, and grant() takes its permits off the count when it
 * reaches the head. Destroying or releasing a Permit adds its count back and wakes the queue. Each
 * non-empty Permit shares ownership of the state, so it can outlive the Semaphore.
 */
#include "core/async/semaphore.h"

#include <asio/use_awaitable.hpp>

namespace pelk::async {
namespace detail {

class SemaphoreState : public Room<Acquisition, std::size_t> {
 public:
  explicit SemaphoreState(std::size_t permits) : free_(permits) {}

  Permit try_take(std::size_t n) {
    std::lock_guard lock(mutex_);
    // An empty queue is required even when enough permits are free, otherwise this call would
    // overtake a parked waiter.
    if (n == 0 || !waiters_.empty() || free_ < n) return {};
    free_ -= n;
    return Permit(self(), n);
  }

  // Not a coroutine: the operation itself keeps this state alive until it completes.
  asio::awaitable<Acquisition> acquire(std::size_t n, Deadline deadline) {
    return park(asio::use_awaitable, n, deadline);
  }

  void give_back(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      free_ += n;
    }
    // Called after the block above has ended, because wake() locks the same non-recursive mutex.
    wake();
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  std::shared_ptr<SemaphoreState> self() {
    return std::static_pointer_cast<SemaphoreState>(shared_from_this());
  }

  // With 3 free and waiters wanting 2, 2 and 1, the first leaves 1 free, the second stops the
  // loop, and the third waits too.
  void grant(Ready& ready) override {
    // Strict FIFO: a head that needs more than is free blocks everyone behind it.
    while (!waiters_.empty() && free_ >= waiters_.front()->extra) {
      NodePtr node = std::move(waiters_.front());
      waiters_.pop_front();
      free_ -= node->extra;
      ready.emplace_back(node, Acquisition{WaitStatus::Ok, Permit(self(), node->extra)});
    }
  }

  Acquisition abandoned(Node&, WaitStatus why) override { return Acquisition{why, {}}; }

  std::size_t free_;
};

}  // namespace detail

Permit::Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(other.count_) {
  // Moving leaves the source's count unchanged, so it is zeroed to make the source test as empty.
  other.count_ = 0;
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (state_ && count_ > 0) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

Permit Semaphore::try_acquire(std::size_t n) { return state_->try_take(n); }

asio::awaitable<Acquisition> Semaphore::acquire(std::size_t n, Deadline deadline) {
  return state_->acquire(n, deadline);
}

std::size_t Semaphore::available() const { return state_->available(); }
std::size_t Semaphore::waiting() const { return state_->waiting(); }

}  // namespace pelk::async
