// A bounded fan-out: one task per position, at most `limit` running at once, started in position
// order as places free up, the results handed back by position whatever order they finish in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/notifier.h"

namespace pelk::async {

// `make_task(position)` is called on the caller's coroutine, one position at a time, and returns
// the asio::awaitable<T> to run; its arguments are taken when it is made, so it may read the
// caller's state. Waits until every task has finished.
template <class T, class MakeTask>
asio::awaitable<std::vector<T>> bounded_fan_out(std::size_t count, std::size_t limit, MakeTask make_task) {
  struct State {
    std::mutex mutex;
    std::vector<std::optional<T>> outcomes;
    std::size_t finished = 0;
    Notifier changed;
  };
  auto state = std::make_shared<State>();
  state->outcomes.resize(count);
  limit = std::max<std::size_t>(limit, 1);
  auto executor = co_await asio::this_coro::executor;
  std::size_t next = 0;
  for (;;) {
    const std::uint64_t seen = state->changed.generation();
    std::size_t finished;
    {
      std::lock_guard lock(state->mutex);
      finished = state->finished;
    }
    if (finished == count) break;
    while (next < count && next - finished < limit) {
      const std::size_t position = next++;
      auto task = make_task(position);
      auto run = [state, position, task = std::move(task)]() mutable -> asio::awaitable<void> {
        T outcome = co_await std::move(task);
        {
          std::lock_guard lock(state->mutex);
          state->outcomes[position].emplace(std::move(outcome));
          ++state->finished;
        }
        state->changed.notify_all();
      };
      asio::co_spawn(executor, std::move(run), asio::detached);
    }
    co_await state->changed.wait(seen);
  }
  std::vector<T> out;
  out.reserve(count);
  for (auto& outcome : state->outcomes) out.push_back(std::move(*outcome));
  co_return out;
}

}  // namespace pelk::async
