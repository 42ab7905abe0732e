/*
 * Exercises the limits that decide when a command may run. A run first takes an admission ticket,
 * then a permit for its target and last a global permit; it waits for the later two but is refused
 * at once when no ticket is left. The permits live in the returned object, and destroying or
 * overwriting that object gives them back. The tests run as coroutines and read the free-slot
 * counters between steps to see what each run holds. The last test covers the key that decides
 * which hosts count as one target.
 */
#include "engine/admission.h"

#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "support/async_run.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using pelk::test::eventually;
using pelk::test::run_async;
using pelk::test::settle;
using pelk::test::sleep_for;

const char* kBusyMessage = "exec capacity exhausted; command was not sent";
const char* kBusyHint = "retry later or lower --parallel; inspect exec_concurrency/exec_queue_limit/exec_per_host";

// The ASSERT leaves just this helper, so the calling test goes on after a failure here.
void expect_busy(const Result<ExecPermits>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Busy);
  EXPECT_EQ(r.error().message, kBusyMessage);
  EXPECT_EQ(r.error().hint, kBusyHint);
  EXPECT_EQ(error_exit_code(r.error().code), 75);
}

// Starts an admission in the background; its permits land in `out`.
void admit_later(asio::any_io_executor ex, ExecLimits& limits, std::string key, std::optional<Result<ExecPermits>>& out) {
  // The lambda is passed uncalled so that co_spawn keeps it, and its captures, alive until the
  // coroutine ends. limits and out are held by reference and must outlive the wait; out stays
  // empty until the admission is decided.
  asio::co_spawn(
      ex,
      [&limits, key, &out]() -> asio::awaitable<void> { out.emplace(co_await limits.admit(key)); },
      asio::detached);
}

TEST(ExecAdmission, AFullQueueIsRefusedAtOnceAndChangesNothing) {
  struct Case {
    std::uint64_t concurrency, queue_limit;
  } cases[] = {{2, 2}, {3, 0}};
  // There are concurrency + queue_limit tickets: 4 in the first case, and 3 in the second, where
  // nobody may queue.
  for (const auto& c : cases) {
    ExecLimits limits(c.concurrency, c.queue_limit, 8, 30);
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the checks inside
    // are EXPECTs with explicit guards.
    run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      std::vector<ExecPermits> running;
      for (std::uint64_t i = 0; i < c.concurrency; ++i) {
        // Separate targets keep the per-host limit of 8 out of play.
        auto p = co_await limits.admit("u@h" + std::to_string(i) + ":22:None:None");
        EXPECT_TRUE(p);
        if (p) running.push_back(std::move(*p));
      }
      // The queued ones hold an admission ticket and wait for a global permit.
      std::vector<std::optional<Result<ExecPermits>>> queued(c.queue_limit);
      // queued has its final size already, so the references handed to the background coroutines
      // stay valid.
      for (std::uint64_t i = 0; i < c.queue_limit; ++i) admit_later(ex, limits, "q" + std::to_string(i), queued[i]);
      // Lets the spawned admissions run until they wait; before that they hold no tickets and the
      // counters would mislead.
      co_await settle();
      for (const auto& q : queued) EXPECT_FALSE(q.has_value());
      EXPECT_EQ(limits.free_admission_slots(), 0u);
      EXPECT_EQ(limits.free_exec_slots(), 0u);

      expect_busy(co_await limits.admit("another@host:22:None:None"));
      // The refused run must not have taken or returned a ticket.
      EXPECT_EQ(limits.free_admission_slots(), 0u);

      // Destroying the permits is what lets the queued runs go on.
      running.clear();
      // The waiters resume through the executor, not inside clear(), so the result has to be
      // polled for.
      EXPECT_TRUE(co_await eventually([&] {
        return std::all_of(queued.begin(), queued.end(), [](const auto& q) { return q && q->has_value(); });
      }));
      queued.clear();
      EXPECT_EQ(limits.free_exec_slots(), c.concurrency);
      EXPECT_EQ(limits.free_admission_slots(), c.concurrency + c.queue_limit);
      co_return true;
    });
  }
}

TEST(ExecAdmission, WaitersForOneTargetAreServedInArrivalOrder) {
  // One permit per target makes the runs for "k" pass one at a time, while the other limits are
  // too wide to matter.
  ExecLimits limits(8, 8, 1, 30);
  run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto first = co_await limits.admit("k");
    EXPECT_TRUE(first);
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex,
          [&limits, &order, i]() -> asio::awaitable<void> {
            auto p = co_await limits.admit("k");
            EXPECT_TRUE(p);
            order.push_back(i);
            co_await settle();  // hold the target's permit a moment, then hand it on
          },
          asio::detached);
      // Each waiter must be in the queue before the next one starts, or the arrival order would
      // not be i.
      co_await settle();
    }
    EXPECT_TRUE(order.empty());
    *first = ExecPermits{};
    EXPECT_TRUE(co_await eventually([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    co_return true;
  });
}

TEST(ExecAdmission, AnAbandonedWaitReturnsItsTicketAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  ExecLimits limits(1, 1, 8, 30);
  run_async<bool>([&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto running = co_await limits.admit("a");
    EXPECT_TRUE(running);
    EXPECT_EQ(limits.free_admission_slots(), 1u);
    // The request goes away while its run waits for the global permit.
    auto raced = co_await (limits.admit("b") || sleep_for(20ms));
    // Index 1 means that the sleep finished first; the operator then cancels the admission that
    // was still waiting.
    EXPECT_EQ(raced.index(), 1u);
    // One of the two tickets belongs to the active run, so a count of 1 shows that the cancelled
    // wait returned its own.
    EXPECT_EQ(limits.free_admission_slots(), 1u);
    EXPECT_EQ(limits.free_exec_slots(), 0u);
    // A run arriving afterwards takes the place and, once the first ends, runs.
    std::optional<Result<ExecPermits>> next;
    auto later_executor = co_await asio::this_coro::executor;
    admit_later(later_executor, limits, "c", next);
    co_await settle();
    EXPECT_EQ(limits.free_admission_slots(), 0u);
    *running = ExecPermits{};
    EXPECT_TRUE(co_await eventually([&] { return next.has_value(); }));
    EXPECT_TRUE(next && next->has_value());
    // Drops the last permits, after which both tickets and the one global slot are free.
    next.reset();
    EXPECT_EQ(limits.free_admission_slots(), 2u);
    EXPECT_EQ(limits.free_exec_slots(), 1u);
    co_return true;
  });
}

TEST(ExecAdmission, ABusyTargetWaitsWithoutHoldingUpOthers) {
  ExecLimits limits(4, 4, 2, 30);
  run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto a1 = co_await limits.admit("a");
    auto a2 = co_await limits.admit("a");
    EXPECT_TRUE(a1 && a2);
    std::optional<Result<ExecPermits>> a3;
    admit_later(ex, limits, "a", a3);
    co_await settle();
    // Two permits per target are taken by a1 and a2, so the third run has to wait although global
    // slots are free.
    EXPECT_FALSE(a3.has_value());
    // The third run of target a holds a ticket but no global permit: b starts at once.
    EXPECT_EQ(limits.free_exec_slots(), 2u);
    // Waits directly, without a background task: if the third run of "a" blocked others, this line
    // would not get through promptly.
    auto b = co_await limits.admit("b");
    EXPECT_TRUE(b);
    *a1 = ExecPermits{};
    EXPECT_TRUE(co_await eventually([&] { return a3.has_value(); }));
    EXPECT_TRUE(a3 && a3->has_value());
    co_return true;
  });
}

TEST(ExecAdmission, AZeroQueueTimeoutRefusesOnlyRunsThatWouldWait) {
  // With one permit per target, a second run for "a" would have to wait, and a time-out of 0 turns
  // that into a refusal.
  ExecLimits limits(4, 4, 1, 0);
  run_async<bool>([&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto a = co_await limits.admit("a");
    EXPECT_TRUE(a);
    expect_busy(co_await limits.admit("a"));
    // The refused run gave its ticket back; another target still runs.
    EXPECT_EQ(limits.free_admission_slots(), 7u);
    // Free permits are taken without waiting, so a time-out of 0 does not affect this run.
    auto b = co_await limits.admit("b");
    EXPECT_TRUE(b);
    co_return true;
  });
}

TEST(ExecAdmission, AWaitPastTheQueueTimeoutIsBusyAndGivesEverythingBack) {
  // One global slot and five tickets: the second run gets a ticket and then has to wait for the
  // slot.
  ExecLimits limits(1, 4, 8, 1);
  run_async<bool>([&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto running = co_await limits.admit("a");
    EXPECT_TRUE(running);
    // Waits for the global permit (holding b's per-host permit) until the time-out.
    expect_busy(co_await limits.admit("b"));
    // Of the five tickets just the first run's is still out.
    EXPECT_EQ(limits.free_admission_slots(), 4u);
    co_return true;
  });
}

TEST(ExecAdmission, PerHostEntriesLiveOnlyWhileTheirRunsDo) {
  ExecLimits limits(4, 4, 8, 30);
  run_async<bool>([&](asio::any_io_executor) -> asio::awaitable<bool> {
    {
      auto a = co_await limits.admit("a");
      auto a2 = co_await limits.admit("a");
      // Two runs for the same key share one entry.
      EXPECT_EQ(limits.host_slot_count(), 1u);
    }
    EXPECT_EQ(limits.host_slot_count(), 1u);  // dead, until the next admission
    auto b = co_await limits.admit("b");
    // Admitting b removes the dead entry of a and adds its own; without that removal the count
    // would be 2.
    EXPECT_EQ(limits.host_slot_count(), 1u);
    co_return true;
  });
}

TEST(ExecAdmission, HugeLimitsAreCappedAtTheSemaphoreCapacity) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The cap is 2^61 - 1, far below the largest 64-bit value.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 61) - 1;
  struct Case {
    std::uint64_t concurrency, queue_limit, exec_free, admission_free;
  } cases[] = {
      {32, 128, 32, 160},
      {kMax, 0, kCap, kCap},
      {8, kMax, 8, kCap},
  };
  // Adding 8 to the largest value would wrap round to 7, so the sum for the tickets has to be
  // bounded and not just computed.
  for (const auto& c : cases) {
    ExecLimits limits(c.concurrency, c.queue_limit, 8, 30);
    EXPECT_EQ(limits.free_exec_slots(), c.exec_free);
    EXPECT_EQ(limits.free_admission_slots(), c.admission_free);
  }
}

TEST(ExecAdmission, TheKeyNamesUserAddressPortAndRoute) {
  auto host = [](std::optional<std::string> jump, std::optional<std::string> proxy) {
    Host h;
    h.alias = "web";
    h.user = "deploy";
    h.host = "10.0.0.5";
    h.port = 2222;
    h.jump = std::move(jump);
    h.proxy_command = std::move(proxy);
    return h;
  };
  // A missing route part reads None and a present one Some("..."), so an empty jump differs from
  // none at all. Quotes, backslashes and control characters inside are escaped, which keeps a
  // command from imitating the end of its field.
  struct Case {
    Host host;
    std::string key;
  } cases[] = {
      {host(std::nullopt, std::nullopt), "deploy@10.0.0.5:2222:None:None"},
      {host("", std::nullopt), "deploy@10.0.0.5:2222:Some(\"\"):None"},
      {host("gw,bastion", std::nullopt), "deploy@10.0.0.5:2222:Some(\"gw,bastion\"):None"},
      {host(std::nullopt, "nc \"%h\" %p\\x\n"), "deploy@10.0.0.5:2222:None:Some(\"nc \\\"%h\\\" %p\\\\x\\n\")"},
      {host(std::nullopt, std::string("a\x01\tb")), "deploy@10.0.0.5:2222:None:Some(\"a\\u{1}\\tb\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(admission_key(c.host), c.key);

  // Two aliases of one target share a limit; the alias plays no part.
  Host other = host(std::nullopt, std::nullopt);
  other.alias = "web-again";
  EXPECT_EQ(admission_key(other), admission_key(host(std::nullopt, std::nullopt)));
}

}  // namespace
}  // namespace pelk
