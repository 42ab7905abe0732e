/*
 * A reader-writer lock served strictly in arrival order. The state counts readers and marks a
 * writer; a granted RwGuard holds a reference to that state, and its release gives the place back
 * and wakes whoever can go next.
 */
#include "core/async/rw_lock.h"

#include <asio/use_awaitable.hpp>

namespace pelk::async {
namespace detail {

// Extra: true for a writer.
class RwLockState : public Room<RwAcquisition, bool> {
 public:
  RwGuard try_take(bool exclusive) {
    std::lock_guard lock(mutex_);
    // Anyone waiting turns this attempt down, even a reader that could join the current readers;
    // otherwise a stream of readers could keep a waiting writer out.
    if (!waiters_.empty() || !can_take(exclusive)) return {};
    take(exclusive);
    return RwGuard(self(), exclusive);
  }

  asio::awaitable<RwAcquisition> acquire(bool exclusive, Deadline deadline) {
    return park(asio::use_awaitable, exclusive, deadline);
  }

  void give_back(bool exclusive) {
    {
      std::lock_guard lock(mutex_);
      if (exclusive) writer_ = false;
      else --readers_;
    }
    wake();
  }

 private:
  std::shared_ptr<RwLockState> self() { return std::static_pointer_cast<RwLockState>(shared_from_this()); }

  bool can_take(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }
  void take(bool exclusive) {
    if (exclusive) writer_ = true;
    else ++readers_;
  }

  void grant(Ready& ready) override {
    // Stops at the first waiter that can't go. With two readers, a writer and a third reader
    // waiting on a free lock, the two readers enter together, and the third stays behind the
    // writer.
    while (!waiters_.empty() && can_take(waiters_.front()->extra)) {
      NodePtr node = std::move(waiters_.front());
      waiters_.pop_front();
      take(node->extra);
      // The guard travels inside the result, so a result that is dropped unread still releases the
      // lock.
      ready.emplace_back(node, RwAcquisition{WaitStatus::Ok, RwGuard(self(), node->extra)});
    }
  }

  RwAcquisition abandoned(Node&, WaitStatus why) override { return RwAcquisition{why, {}}; }

  bool writer_ = false;
  std::size_t readers_ = 0;
};

}  // namespace detail

RwGuard::RwGuard(std::shared_ptr<detail::RwLockState> state, bool exclusive)
    : state_(std::move(state)), exclusive_(exclusive) {}

// The source is left without a state, so its destructor releases nothing.
RwGuard::RwGuard(RwGuard&& other) noexcept : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}

RwGuard& RwGuard::operator=(RwGuard&& other) noexcept {
  if (this != &other) {
    // Gives back the lock held so far before it is overwritten; otherwise that place would stay
    // taken.
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

RwGuard::~RwGuard() { unlock(); }

void RwGuard::unlock() {
  if (state_) state_->give_back(exclusive_);
  // Makes a second unlock, or the destructor after an explicit one, do nothing.
  state_.reset();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}
RwLock::~RwLock() = default;

RwGuard RwLock::try_lock_shared() { return state_->try_take(false); }
RwGuard RwLock::try_lock() { return state_->try_take(true); }
asio::awaitable<RwAcquisition> RwLock::lock_shared(Deadline deadline) { return state_->acquire(false, deadline); }
asio::awaitable<RwAcquisition> RwLock::lock(Deadline deadline) { return state_->acquire(true, deadline); }
std::size_t RwLock::waiting() const { return state_->waiting(); }

}  // namespace pelk::async
