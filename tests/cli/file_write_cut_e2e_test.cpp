// `pelk file write` cut off partway (its client killed, its daemon killed as a crash would, or the
// server process of its connection killed) never leaves a torn file: afterwards the target holds
// its old content, or is absent when it was new, or holds the whole new content. The host's `cat`
// is held at a gate after a given number of bytes until the cut is made, and then ends its input
// there, so the cut lands at that byte on any machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/remote_pelk.h"
#include "support/cat_gate.h"
#include "support/openssh_word.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kContentBytes = 2 << 20;

enum class Killed { Client, Daemon, ServerChild };

// The nearest ancestor of `pid` that is an sshd process: the server process of its connection.
pid_t sshd_ancestor(pid_t pid) {
  for (int depth = 0; pid > 1 && depth < 16; ++depth) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return 0;
    if (stat.compare(open + 1, 4, "sshd") == 0 && depth > 0) return pid;
    // After "pid (comm) ": the state, then the parent's pid.
    pid = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
  }
  return 0;
}

// Whether a staging file of the write to `target` is still there.
bool staging_left(const fs::path& target) {
  std::error_code ec;
  const std::string prefix = target.filename().string() + ".pelk-tmp-";
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

class FileWriteCut : public ::testing::TestWithParam<Killed> {
 protected:
  TempDir remote_home_{"pelk-rhome"};
  TempDir files_{"pelk-files"};
  CatGate gate_;
};

TEST_P(FileWriteCut, NeverLeavesATornFile) {
  if (!gate_.available()) GTEST_SKIP() << "no cat or bash on this machine";
  RemotePelk p("", SshdOptions{.extra_config = {"SetEnv " + openssh_word("HOME=" + remote_home_.path().string()) + " SHLVL=1 " +
                                                gate_.path_entry()}});
  std::string content;
  content.reserve(kContentBytes);
  for (std::uintmax_t i = 0; content.size() < kContentBytes; ++i) content += static_cast<char>('a' + i * 7 % 26);
  const fs::path source = files_.path() / "content.bin";
  std::ofstream(source, std::ios::binary) << content;
  const Killed killed = GetParam();

  struct Case {
    const char* name;
    std::uintmax_t arrived;  // bytes the host takes in before the cut
    bool existed;
  };
  const Case cases[] = {
      {"nothing arrived, new file", 0, false},
      {"nothing arrived, existing file", 0, true},
      {"512 KiB arrived, new file", 512 << 10, false},
      {"512 KiB arrived, existing file", 512 << 10, true},
      {"half arrived, new file", kContentBytes / 2, false},
      {"half arrived, existing file", kContentBytes / 2, true},
      {"one byte short, new file", kContentBytes - 1, false},
      {"one byte short, existing file", kContentBytes - 1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = files_.path() / fmt::format("f{}.txt", n++);
    if (c.existed) std::ofstream(target, std::ios::binary) << "old\n";
    std::vector<std::string> args = {"file", "write", "web", target.string(), "--from-file", source.string(),
                                     "--no-backup"};
    if (killed != Killed::Daemon) args.insert(args.begin(), "--no-daemon");
    gate_.arm(c.arrived);
    {
      Background client(p, args);
      const pid_t held = gate_.wait_held();
      ASSERT_GT(held, 0) << "the write never reached the host's cat";
      ASSERT_FALSE(client.finished) << client.result.out << client.result.err;
      if (killed == Killed::Client) {
        const pid_t pelk = find_client(target.string());
        ASSERT_GT(pelk, 0);
        ::kill(pelk, SIGKILL);
      } else if (killed == Killed::Daemon) {
        p.kill_daemon();
      } else {
        const pid_t server = sshd_ancestor(held);
        ASSERT_GT(server, 0);
        ::kill(server, SIGKILL);
      }
      const ProcessResult cut = client.wait();
      EXPECT_NE(cut.exit_code, 0) << cut.out << cut.err;
    }
    // The input ends where the cut fell; the script then keeps or drops what it has.
    gate_.open();
    ASSERT_TRUE(wait_until([&] { return !staging_left(target); })) << "the staging file stayed";
    std::error_code ec;
    if (c.existed) {
      const std::string now = read_file(target);
      EXPECT_TRUE(now == "old\n" || now == content) << "torn: " << now.size() << " bytes";
    } else if (fs::exists(target, ec)) {
      const std::string now = read_file(target);
      EXPECT_EQ(now.size(), content.size()) << "torn";
      EXPECT_TRUE(now == content);
    }
  }
}

// The remote shell of the write to `target`: its command line names the file and a temporary name.
pid_t script_shell(const fs::path& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(target.string()) != std::string::npos && cmdline.find(".pelk-tmp-") != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Whether anything of a write to `target` stands beside it: its temporary file or its link to the
// old content.
bool own_names_left(const fs::path& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(target.filename().string() + ".pelk-")) return true;
  }
  return false;
}

// An edit held on the host's lock of its file (another writer holds it and changes the file) whose
// daemon is killed while it waits: once the lock is free the script finds its channel gone, and
// still leaves nothing beside the file, which keeps the other writer's content.
TEST(FileEditCut, DaemonKilledWhileItWaitsForTheLockLeavesNothing) {
  TempDir remote_home("pelk-rhome");
  TempDir files("pelk-files");
  RemotePelk p("", SshdOptions{.extra_config = {"SetEnv " + openssh_word("HOME=" + remote_home.path().string()) + " SHLVL=1"}});
  const fs::path target = files.path() / "f.txt";
  std::ofstream(target, std::ios::binary) << "line\nEND\n";
  const int lock = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  pid_t shell = 0;
  {
    Background client(p, {"file", "edit", "web", target.string(), "--old", "END", "--new", "X\nEND", "--no-backup"});
    // Its temporary file holds the new content before it asks for the lock.
    ASSERT_TRUE(wait_until([&] {
      shell = script_shell(target);
      return shell > 0 && staging_left(target);
    })) << "the edit never reached its write";
    const pid_t server = sshd_ancestor(shell);
    ASSERT_GT(server, 0);
    p.kill_daemon();
    // Its server process is gone with the connection: nobody reads what the script prints.
    ASSERT_TRUE(wait_until([&] { return !process_runs(server); }));
    EXPECT_NE(client.wait().exit_code, 0);
  }
  std::ofstream(target, std::ios::binary | std::ios::app) << "changed\n";
  ::close(lock);
  ASSERT_TRUE(wait_until([&] { return !process_runs(shell); })) << "the script never ended";
  EXPECT_FALSE(own_names_left(target));
  const std::string now = read_file(target);
  EXPECT_TRUE(now == "line\nEND\nchanged\n" || now == "line\nX\nEND\n") << now;
}

INSTANTIATE_TEST_SUITE_P(Killed, FileWriteCut,
                         ::testing::Values(Killed::Client, Killed::Daemon, Killed::ServerChild),
                         [](const ::testing::TestParamInfo<Killed>& info) {
                           switch (info.param) {
                             case Killed::Client: return std::string("Client");
                             case Killed::Daemon: return std::string("Daemon");
                             case Killed::ServerChild: return std::string("ServerChild");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace pelk::test
