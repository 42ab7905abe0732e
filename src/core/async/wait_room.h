// The waiting room every async primitive is built on: a FIFO list of parked operations,
// each resumed on its own executor, each able to give up on a deadline or on cancellation.
// Thread-safe: the primitives are shared by coroutines on every thread of the run time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>

namespace pelk::async {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// How a wait ended. Only Ok hands something over; every other ending leaves nothing held.
enum class WaitStatus : std::uint8_t { Ok, TimedOut, Cancelled, Closed };

// A deadline `d` from now, or none when `d` is none.
inline Deadline deadline_after(std::optional<Clock::duration> d) {
  if (!d) return std::nullopt;
  return Clock::now() + *d;
}

namespace detail {

// `V` is what a parked operation resumes with; `Extra` is what the primitive needs to know
// about each waiter (permits wanted, reader or writer, an item to send).
template <class V, class Extra>
class Room : public std::enable_shared_from_this<Room<V, Extra>> {
 public:
  virtual ~Room() = default;
  Room() = default;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Operations parked now (a snapshot: for observers such as tests and status, never for decisions).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 protected:
  struct Node {
    Extra extra{};
    std::move_only_function<void(V)> resume;
    std::unique_ptr<asio::steady_timer> timer;
  };
  using NodePtr = std::shared_ptr<Node>;
  using Ready = std::vector<std::pair<NodePtr, V>>;

  // Under mutex_: moves every waiter that may go on now out of waiters_ into `ready`.
  virtual void grant(Ready& ready) = 0;
  // Under mutex_: the value a waiter that gave up resumes with (it never held anything).
  virtual V abandoned(Node& node, WaitStatus why) = 0;

  // Queues the calling operation, then lets grant() decide at once, so a newcomer never
  // overtakes a waiter (fairness) and a free primitive still answers without a round trip.
  template <class Token>
  auto park(Token&& token, Extra extra, Deadline deadline) {
    return asio::async_initiate<Token, void(V)>(
        [self = this->shared_from_this(), deadline](auto handler, Extra extra) mutable {
          self->do_park(std::move(handler), std::move(extra), deadline);
        },
        token, std::move(extra));
  }

  // After a change of state: resume whoever may go on, outside the lock.
  void wake() {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      grant(ready);
    }
    finish(ready);
  }

  // Resumes every waiter with what `make` returns for it (for close()).
  template <class Make>
  void release_all(Make make) {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      while (!waiters_.empty()) {
        NodePtr node = std::move(waiters_.front());
        waiters_.pop_front();
        V v = make(*node);
        ready.emplace_back(std::move(node), std::move(v));
      }
    }
    finish(ready);
  }

  static void finish(Ready& ready) {
    for (auto& [node, v] : ready) node->resume(std::move(v));
    ready.clear();
  }

  mutable std::mutex mutex_;
  std::deque<NodePtr> waiters_;

 private:
  void abandon(const NodePtr& node, WaitStatus why) {
    Ready ready;
    std::optional<V> value;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), node);
      if (it == waiters_.end()) return;  // already granted: the grant stands
      waiters_.erase(it);
      value.emplace(abandoned(*node, why));
      // The leaver may have blocked the head of the queue.
      grant(ready);
    }
    node->resume(std::move(*value));
    finish(ready);
  }

  template <class Handler>
  void do_park(Handler handler, Extra extra, Deadline deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // The parked operation counts as work, so the run time does not stop under it.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto node = std::make_shared<Node>();
    node->extra = std::move(extra);
    node->resume = [h = std::move(handler), work](V v) mutable {
      asio::post(work, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
    };
    std::weak_ptr<Room> weak_room = this->shared_from_this();
    std::weak_ptr<Node> weak_node = node;
    if (slot.is_connected()) {
      // Left installed after completion on purpose: it holds only weak references, and
      // clearing it from another thread would race with a concurrent emit.
      slot.assign([weak_room, weak_node](asio::cancellation_type) {
        auto room = weak_room.lock();
        auto n = weak_node.lock();
        if (room && n) room->abandon(n, WaitStatus::Cancelled);
      });
    }
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(node);
      if (deadline) {
        // Started under the lock so a grant cannot destroy the timer while it is being armed.
        node->timer = std::make_unique<asio::steady_timer>(asio::any_io_executor(ex), *deadline);
        node->timer->async_wait([weak_room, weak_node](std::error_code ec) {
          if (ec) return;
          auto room = weak_room.lock();
          auto n = weak_node.lock();
          if (room && n) room->abandon(n, WaitStatus::TimedOut);
        });
      }
      grant(ready);
    }
    finish(ready);
  }
};

}  // namespace detail
}  // namespace pelk::async
