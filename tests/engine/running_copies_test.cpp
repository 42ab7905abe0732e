#include "engine/running_copies.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pelk {
namespace {

using Clock = RunningCopies::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RunningCopies, ListsEachCopyWhileItsEntryLivesWithItsWholeSeconds) {
  RunningCopies copies;
  const Clock::time_point t0 = Clock::now();
  std::optional<RunningCopies::Entry> a = copies.add("web:/a -> /x", t0);
  std::optional<RunningCopies::Entry> b = copies.add("/up -> db:/srv/", t0 + milliseconds(2500));
  std::optional<RunningCopies::Entry> c = copies.add("web:/late -> /y", t0 + seconds(10));
  // In the order they came; one that started after `now` has run 0 s.
  EXPECT_EQ(copies.rows(t0 + seconds(4)),
            (std::vector<RunningCopyRow>{{"web:/a -> /x", 4}, {"/up -> db:/srv/", 1}, {"web:/late -> /y", 0}}));

  a.reset();
  EXPECT_EQ(copies.rows(t0 + seconds(75)),
            (std::vector<RunningCopyRow>{{"/up -> db:/srv/", 72}, {"web:/late -> /y", 65}}));

  // A moved entry lists its copy until the entry it moved to goes; one assigned over drops its own.
  RunningCopies::Entry holder = std::move(*b);
  b.reset();
  EXPECT_EQ(copies.rows(t0 + seconds(75)).size(), 2u);
  holder = std::move(*c);
  c.reset();
  EXPECT_EQ(copies.rows(t0 + seconds(75)), (std::vector<RunningCopyRow>{{"web:/late -> /y", 65}}));
  holder = RunningCopies::Entry();
  EXPECT_TRUE(copies.rows().empty());
}

// Copies start and end on every run-time thread while a status reads the list.
TEST(RunningCopies, EntriesFromManyThreadsAtOnceLeaveOnlyThoseStillHeld) {
  RunningCopies copies;
  const RunningCopies::Entry standing = copies.add("web:/standing -> /s");
  constexpr int kThreads = 4;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread reader([&] {
    while (!done) {
      const auto rows = copies.rows();
      most = std::max(most.load(), rows.size());
      EXPECT_EQ(rows.front().copy, "web:/standing -> /s");
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&copies, t] {
      for (int i = 0; i < 2000; ++i) {
        const RunningCopies::Entry first = copies.add("/f" + std::to_string(t) + " -> web:/t");
        const RunningCopies::Entry second = copies.add("web:/g" + std::to_string(i) + " -> /t");
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  reader.join();
  EXPECT_LE(most.load(), 1u + 2 * kThreads);
  const auto rows = copies.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].copy, "web:/standing -> /s");
}

}  // namespace
}  // namespace pelk
