// A data folder removed or replaced while its daemon runs (a user resetting pelk with `rm -rf` of
// the folder). The daemon's socket lives outside the folder and the token clients need went with
// the folder, so the next call works only once that daemon has gone: it goes when a client that
// cannot know its token asks, or at its next housekeeping pass when nobody asks, and gives up its
// socket either way.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// A daemon for the folder, started as any call starts it, once it has written the call's trace
// (its last file in the folder: a removal racing it would find the folder not empty).
pid_t start_daemon(RemotePelk& p) {
  auto r = p.run({"exec", "web", "--", "true"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(p.audit(1).size(), 1u);
  return p.daemon_pid();
}

// The folder as a user makes it again: the fixture's configuration and the host saved anew.
void make_folder_again(RemotePelk& p) {
  p.home().dir().write("config.toml", "connect_timeout_secs = " + hang_limit_secs() + "\n");
  p.add_host("web");
}

bool gone(pid_t pid) {
  return wait_until([&] { return !process_runs(pid); });
}

TEST(DataFolderReset, ACallAfterTheFolderWasMadeAgainGetsADaemonOfItsOwn) {
  struct Case {
    const char* what;
    bool move_aside;  // else removed
    int callers;      // calls made at once after the folder was made again
  };
  const Case cases[] = {
      {"removed", false, 1},
      {"moved aside", true, 1},
      {"removed, then two calls at once", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemotePelk p;
    const pid_t old_daemon = start_daemon(p);
    ASSERT_GT(old_daemon, 0);
    TempDir aside;
    if (c.move_aside) {
      std::filesystem::rename(p.path(), aside.path() / "home");
    } else {
      std::filesystem::remove_all(p.path());
    }
    make_folder_again(p);

    std::vector<ProcessResult> results(c.callers);
    std::vector<std::thread> callers;
    for (int i = 0; i < c.callers; ++i) {
      callers.emplace_back([&, i] { results[i] = p.run({"exec", "web", "--", "echo x"}); });
    }
    for (auto& t : callers) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "x\n");
    }
    EXPECT_TRUE(gone(old_daemon));
    const pid_t new_daemon = p.daemon_pid();
    EXPECT_NE(new_daemon, old_daemon);
    EXPECT_TRUE(new_daemon > 0 && process_runs(new_daemon));
    // The folder's own daemon serves it from now on: the same one for each call.
    EXPECT_EQ(p.run({"exec", "web", "--", "echo y"}).out, "y\n");
    EXPECT_EQ(p.daemon_pid(), new_daemon);
  }
}

// Nobody asks: the daemon sees the loss at its next housekeeping pass (every second here, as
// often as its connections may idle), leaves, and takes its socket and lock file with it.
TEST(DataFolderReset, ADaemonWhoseFolderWentLeavesByItselfAndGivesUpItsSocket) {
  RemotePelk p("connection_idle_secs = 1\n");
  const pid_t old_daemon = start_daemon(p);
  ASSERT_GT(old_daemon, 0);
  const std::filesystem::path sockets = std::filesystem::path(p.environment().at("XDG_RUNTIME_DIR")) / "pelk";
  ASSERT_FALSE(std::filesystem::is_empty(sockets));
  std::filesystem::remove_all(p.path());

  EXPECT_TRUE(gone(old_daemon));
  EXPECT_TRUE(std::filesystem::is_empty(sockets));
  make_folder_again(p);
  auto r = p.run({"exec", "web", "--", "echo x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "x\n");
}

// A folder replaced by a copy of itself (`cp -a H H.cp && mv H H.del && mv H.cp H`) keeps the
// token its clients send, so its daemon serves them until its housekeeping pass finds the folder
// changed, and leaves. Calls made all the while, four at a time, are each answered: by the daemon
// before it leaves (also a call it was running when it found the folder changed), or, once it said
// it is leaving, by the folder's next daemon; never refused as stopping or cut off.
TEST(DataFolderReset, CallsWhileTheDaemonOfAFolderReplacedByItsCopyLeavesAreAllAnswered) {
  RemotePelk p("connection_idle_secs = 1\n");
  const pid_t old_daemon = start_daemon(p);
  ASSERT_GT(old_daemon, 0);
  const std::filesystem::path home = p.path();
  const std::filesystem::path copy = home.string() + ".cp", removed = home.string() + ".del";
  std::filesystem::copy(home, copy, std::filesystem::copy_options::recursive);
  std::filesystem::rename(home, removed);
  std::filesystem::rename(copy, home);

  constexpr int kCallers = 4;
  std::vector<std::vector<ProcessResult>> results(kCallers);
  std::atomic<bool> old_gone{false};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Until the old daemon has gone, and once more after.
        for (bool last = false; !last;) {
          last = old_gone.load();
          results[i].push_back(p.run({"exec", "web", "--", "echo x"}));
        }
      });
    }
    old_gone = gone(old_daemon);
  }
  EXPECT_TRUE(old_gone.load());
  for (const auto& caller : results) {
    for (const auto& r : caller) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "x\n");
    }
  }
  EXPECT_NE(p.daemon_pid(), old_daemon);
  std::filesystem::remove_all(removed);
}

}  // namespace
}  // namespace pelk::test
