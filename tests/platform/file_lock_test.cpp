/*
 * Tests acquire_file_lock through the lock file it keeps on disk. The file's modification time
 * tells how long ago its holder gave a sign of life, so age_file imitates an abandoned lock
 * without any waiting. A lock ends when the returned object leaves its scope or on release(),
 * which is why the tests keep it in a named variable while others compete for it. The last test
 * sets two processes against each other.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

const FileLockTiming kFast{.wait_limit = 200ms, .stale_after = 10s, .poll = 5ms};

// A negative `by` puts the modification time in the past, a positive one in the future.
void age_file(const std::filesystem::path& p, std::chrono::seconds by) {
  // Keep the fraction of the second: dropping it could age a 9-second lock past the 10-second limit.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((std::chrono::system_clock::now() + by).time_since_epoch());
  timespec at{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
  timespec times[2] = {at, at};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(FileLock, FreeLockIsTakenAndReleasedByItsHolder) {
  TempDir tmp;
  auto path = tmp / "hosts.lock";
  {
    auto lock = acquire_file_lock(path, kFast);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, HeldLockAnswersBusyNamingTheLock) {
  TempDir tmp;
  auto path = tmp / "hosts.lock";
  auto held = acquire_file_lock(path, kFast);
  ASSERT_TRUE(held);
  auto second = acquire_file_lock(path, kFast);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::Busy);
  EXPECT_EQ(second.error().message, "lock busy: " + path.string());
}

TEST(FileLock, AbandonedLockIsTakenOverButAFreshOrFutureOneIsNot) {
  struct Case {
    std::chrono::seconds age;
    bool taken;
  };
  // With the 10 s limit, 11 s of age is enough for a takeover. At 8 s the lock stays fresh even
  // after the 200 ms of waiting, and a time 60 s ahead must not count as old.
  for (auto c : {Case{-11s, true}, Case{-8s, false}, Case{60s, false}}) {
    TempDir tmp;
    auto path = tmp.write("hosts.lock", "");
    age_file(path, c.age);
    auto lock = acquire_file_lock(path, kFast);
    EXPECT_EQ(lock.has_value(), c.taken) << c.age.count();
  }
}

TEST(FileLock, ReleaseLeavesALockThatAnotherHolderTookOver) {
  TempDir tmp;
  auto path = tmp / "migrate.lock";
  auto mine = acquire_file_lock(path, kFast);
  ASSERT_TRUE(mine);
  // Someone decided ours was abandoned and took it.
  std::filesystem::remove(path);
  auto theirs = acquire_file_lock(path, kFast);
  ASSERT_TRUE(theirs);
  // `mine` still refers to the same path, so release has to tell its own file from the newer one
  // there; deleting by name alone would free a lock that `theirs` holds.
  mine->release();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, RefreshKeepsALongHolderFromLookingAbandoned) {
  TempDir tmp;
  auto path = tmp / "migrate.lock";
  auto lock = acquire_file_lock(path, kFast);
  ASSERT_TRUE(lock);
  // At 30 s the lock would be taken over, as in the 11 s case above; only the refresh brings it
  // back under the limit.
  age_file(path, -30s);
  lock->refresh();
  EXPECT_FALSE(acquire_file_lock(path, kFast));
}

TEST(FileLock, MissingFolderFailsAtOnceWithIo) {
  TempDir tmp;
  auto path = tmp / "nope" / "hosts.lock";
  auto r = acquire_file_lock(path, kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Io);
  EXPECT_TRUE(r.error().message.starts_with("lock " + path.string() + ": ")) << r.error().message;
}

TEST(FileLock, TwoProcessesNeverHoldItTogether) {
  TempDir tmp;
  auto path = tmp / "secrets.lock";
  auto counter = tmp.write("counter", "0");
  const FileLockTiming patient{.wait_limit = 20s, .stale_after = 10s, .poll = 1ms};
  auto work = [&] {
    for (int i = 0; i < 50; ++i) {
      auto lock = acquire_file_lock(path, patient);
      if (!lock) _exit(2);
      // Reading, adding and writing back are separate steps: if both processes held the lock, both
      // could read 7 and write 8, losing one count. Two times 50 rounds therefore reach 100 only
      // if the lock excludes the other side.
      int v = std::stoi(test::read_file(counter));
      tmp.write("counter", std::to_string(v + 1));
    }
  };
  pid_t child = fork();
  if (child == 0) {
    work();
    // Ends the child here, so that it never runs the parent's checks or the tests that follow.
    _exit(0);
  }
  work();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(counter), "100");
}

}  // namespace
}  // namespace pelk
