#include "platform/thread_owned.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace pelk {
namespace {

// Fills itself with a pattern and, when destroyed, counts whether the pattern was still whole: a
// destructor that runs on storage already freed (and reused by the heap) finds it broken.
struct Probe {
  static constexpr std::uint64_t kMark = 0x5eed'1234'abcd'9876;
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> broken{0};
  std::array<std::uint64_t, 32> words;
  Probe() { words.fill(kMark); }
  ~Probe() {
    for (auto w : words) {
      if (w != kMark) {
        ++broken;
        break;
      }
    }
    ++destroyed;
  }
};

TEST(ThreadOwned, EachThreadHasItsOwnObjectKeptAcrossCalls) {
  static ThreadOwned<int> owned;
  int& mine = owned.get();
  mine = 7;
  int* theirs = nullptr;
  int their_value = -1;
  std::thread([&] {
    theirs = &owned.get();
    their_value = *theirs;  // default-made, not this thread's 7
    *theirs = 9;
  }).join();
  EXPECT_NE(theirs, &mine);
  EXPECT_EQ(their_value, 0);
  EXPECT_EQ(&owned.get(), &mine);
  EXPECT_EQ(owned.get(), 7);
}

TEST(ThreadOwned, AnEndingThreadDestroysItsObjectWholeAndOnlyItsOwn) {
  static ThreadOwned<Probe> owned;
  Probe& mine = owned.get();
  const int destroyed_before = Probe::destroyed.load();
  const int broken_before = Probe::broken.load();
  // Several threads one after the other, each with other thread storage in use beside the
  // object, as a pool thread of the program has.
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&] {
      thread_local std::uint64_t scratch = 0;
      scratch += static_cast<std::uint64_t>(i);
      owned.get().words[0] = Probe::kMark;
    }).join();
  }
  EXPECT_EQ(Probe::destroyed.load() - destroyed_before, kThreads);
  EXPECT_EQ(Probe::broken.load() - broken_before, 0);
  EXPECT_EQ(mine.words[0], Probe::kMark);
  EXPECT_EQ(&owned.get(), &mine);
}

}  // namespace
}  // namespace pelk
