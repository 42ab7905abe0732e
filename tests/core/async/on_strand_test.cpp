/*
 * Checks that a coroutine handed to on_strand() runs on the given strand, that its value or
 * exception reaches the caller, and that cancelling the caller reaches it there. For the last, a
 * hand-written asynchronous operation completes only when cancelled and records which strand its
 * cancellation handler ran on. A short sleep races against it to trigger that cancellation.
 */
#include "core/async/on_strand.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>

#include "support/async_run.h"

namespace pelk::async {
namespace {

using namespace std::chrono_literals;
using test::run_io;
using test::sleep_for;
using Strand = asio::strand<asio::io_context::executor_type>;

// `NotYet` stays if the cancellation handler never runs, so a failed check tells a lost
// cancellation from one delivered on the wrong strand.
enum class Where : int { NotYet, OnStrand, Elsewhere };

// Waits until it is cancelled and notes where its cancellation handler ran.
template <class Token>
auto wait_for_cancel(Strand strand, std::atomic<Where>& where, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [strand, &where](auto handler) {
        // The slot and executor are read from the handler first, because the handler is moved into
        // `waiting` below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // Shared ownership keeps the handler alive in the slot's callback and then in the posted
        // completion.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        slot.assign([strand, &where, ex, waiting](asio::cancellation_type) {
          where = strand.running_in_this_thread() ? Where::OnStrand : Where::Elsewhere;
          // The completion is posted to the handler's own executor, so the awaiting coroutine
          // resumes there and not inside the cancellation callback.
          asio::post(ex, [waiting] { std::move(*waiting)(std::error_code(asio::error::operation_aborted)); });
        });
      },
      token);
}

TEST(OnStrand, TheCallersCancellationReachesTheBodyOnTheBodysStrand) {
  run_io<bool>([](asio::io_context& io) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // Delivery on the wrong strand may show only under some schedules, so the race is repeated.
    for (int round = 0; round < 20; ++round) {
      Strand body_strand = asio::make_strand(io);
      std::atomic<Where> where{Where::NotYet};
      auto body = [&]() -> asio::awaitable<void> {
        std::error_code ec;
        co_await wait_for_cancel(body_strand, where, asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ec, asio::error::operation_aborted);
      };
      auto running = on_strand(body_strand, body());
      // When the sleep ends first, the operator cancels the other branch and waits for it to
      // finish too. `where` is therefore settled when the result, index 1 for the sleep, is
      // checked.
      auto race = std::move(running) || sleep_for(1ms);
      auto first = co_await std::move(race);
      EXPECT_EQ(first.index(), 1u);
      EXPECT_EQ(where.load(), Where::OnStrand) << "round " << round;
    }
    co_return true;
  });
}

TEST(OnStrand, TheBodyRunsOnItsStrandAndItsValueOrErrorComesBackToTheCaller) {
  run_io<bool>([](asio::io_context& io) -> asio::awaitable<bool> {
    auto caller = co_await asio::this_coro::executor;
    Strand body_strand = asio::make_strand(io);
    auto body = [&]() -> asio::awaitable<int> {
      EXPECT_TRUE(body_strand.running_in_this_thread());
      co_await sleep_for(1ms);
      // Checked again after a suspension, since the body must resume on its strand as well as
      // start there.
      EXPECT_TRUE(body_strand.running_in_this_thread());
      co_return 7;
    };
    auto valued = on_strand(body_strand, body());
    const int value = co_await std::move(valued);
    EXPECT_EQ(value, 7);
    // After the await the caller must be back on its own strand. target() gives null for any other
    // executor type, so this line needs run_io() to run the body on a strand of exactly this type.
    EXPECT_TRUE(caller.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread());
    auto failing = []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("body failed");
    };
    auto failed = on_strand(body_strand, failing());
    bool thrown = false;
    try {
      co_await std::move(failed);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::async
