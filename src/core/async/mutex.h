// An async mutex whose lock can be given a deadline: a fair semaphore of one permit.
// The guard unlocks when destroyed, also when a granted waiter is never resumed.
#pragma once

#include "core/async/semaphore.h"

namespace pelk::async {

using MutexGuard = Permit;

class Mutex {
 public:
  Mutex() : sem_(1) {}

  MutexGuard try_lock() { return sem_.try_acquire(1); }
  // Ok with a held guard, or TimedOut / Cancelled with an empty one.
  asio::awaitable<Acquisition> lock(Deadline deadline = std::nullopt) { return sem_.acquire(1, deadline); }
  bool locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_;
};

}  // namespace pelk::async
