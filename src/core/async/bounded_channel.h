// A bounded multi-producer multi-consumer queue for coroutines. Senders wait while it is
// full, receivers while it is empty, each side in arrival order. A sender that gives up
// (deadline, cancellation, close) gets its item back; after close() receivers still drain
// what was queued, then get Closed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/wait_room.h"

namespace pelk::async {

template <class T>
struct ChannelResult {
  // Starts as Cancelled so that a result nobody filled in does not read as success.
  WaitStatus status = WaitStatus::Cancelled;
  // receive: the item when Ok. send: the item handed back when not Ok.
  std::optional<T> item;
  explicit operator bool() const { return status == WaitStatus::Ok; }
};

namespace detail {

// What a parked caller brings along: a sender its item, a receiver an empty place.
template <class T>
struct ChannelWaiter {
  bool sender = false;
  std::optional<T> item;
};

// Senders and receivers wait in the one list inherited from Room, told apart by `sender`, so
// arrival order holds within each side. The methods change the queue under the lock, release it,
// and then call wake() so that grant can match waiters with the new state.
template <class T>
class ChannelState : public Room<ChannelResult<T>, ChannelWaiter<T>> {
  using Base = Room<ChannelResult<T>, ChannelWaiter<T>>;
  using typename Base::Node;
  using typename Base::NodePtr;
  using typename Base::Ready;
  using Base::mutex_;
  using Base::waiters_;

 public:
  // Every item passes through queue_, even when a receiver is already waiting, so with a capacity
  // of 0 no sender would ever be let in.
  explicit ChannelState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  bool try_send(T& item) {
    {
      std::lock_guard lock(mutex_);
      // A waiting sender blocks this one even if a place is free, or newcomers could overtake it.
      // The item is moved only after this check, so a refused caller still has it.
      if (closed_ || queue_.size() >= capacity_ || has(true)) return false;
      queue_.push_back(std::move(item));
    }
    this->wake();
    return true;
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      // closed_ is not looked at, which lets items queued before close() still be taken.
      if (queue_.empty() || has(false)) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    // The place just freed may admit the first waiting sender.
    this->wake();
    return out;
  }

  asio::awaitable<ChannelResult<T>> send(T item, Deadline deadline) {
    return this->park(asio::use_awaitable, ChannelWaiter<T>{true, std::move(item)}, deadline);
  }
  asio::awaitable<ChannelResult<T>> receive(Deadline deadline) {
    return this->park(asio::use_awaitable, ChannelWaiter<T>{false, std::nullopt}, deadline);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    this->wake();
  }

  // Items still held by waiting senders are not counted.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  bool has(bool sender) const {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const NodePtr& n) { return n->extra.sender == sender; });
  }

  auto first(bool sender) {
    return std::find_if(waiters_.begin(), waiters_.end(), [&](const NodePtr& n) { return n->extra.sender == sender; });
  }

  // Runs without locking, so the caller must hold mutex_. It repeats because each step can enable
  // the other: with capacity 1, A queued, a receiver waiting and a sender holding B, the first
  // pass hands over A, the second queues B and completes the sender, and the third finds nothing
  // to do.
  void grant(Ready& ready) override {
    for (bool progress = true; progress;) {
      progress = false;
      if (!queue_.empty()) {
        if (auto it = first(false); it != waiters_.end()) {
          // The pointer is copied first because erase destroys the list's own.
          NodePtr node = *it;
          waiters_.erase(it);
          ready.emplace_back(node, ChannelResult<T>{WaitStatus::Ok, std::move(queue_.front())});
          queue_.pop_front();
          progress = true;
          continue;
        }
      }
      // Once closed, no waiting sender's item enters the queue; the loop at the end hands it back.
      if (!closed_ && queue_.size() < capacity_) {
        if (auto it = first(true); it != waiters_.end()) {
          NodePtr node = *it;
          waiters_.erase(it);
          queue_.push_back(std::move(*node->extra.item));
          ready.emplace_back(node, ChannelResult<T>{WaitStatus::Ok, std::nullopt});
          progress = true;
          continue;
        }
      }
    }
    if (closed_) {
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        NodePtr node = *it;
        if (node->extra.sender || queue_.empty()) {
          it = waiters_.erase(it);
          // A receiver's item is empty, so the same expression returns a sender's item and gives a
          // receiver nothing.
          ready.emplace_back(node, ChannelResult<T>{WaitStatus::Closed, std::move(node->extra.item)});
        } else {
          ++it;
        }
      }
    }
  }

  ChannelResult<T> abandoned(Node& node, WaitStatus why) override {
    return ChannelResult<T>{why, std::move(node.extra.item)};
  }

  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> queue_;
};

}  // namespace detail

template <class T>
class BoundedChannel {
 public:
  // A capacity of 0 counts as 1.
  explicit BoundedChannel(std::size_t capacity) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `item` now when there is room and no sender waits before it; else leaves it.
  bool try_send(T& item) { return state_->try_send(item); }
  std::optional<T> try_receive() { return state_->try_receive(); }
  asio::awaitable<ChannelResult<T>> send(T item, Deadline deadline = std::nullopt) {
    return state_->send(std::move(item), deadline);
  }
  asio::awaitable<ChannelResult<T>> receive(Deadline deadline = std::nullopt) { return state_->receive(deadline); }
  void close() { state_->close(); }
  bool closed() const { return state_->closed(); }
  std::size_t size() const { return state_->size(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace pelk::async
