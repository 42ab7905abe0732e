// A fresh tree that goes file by file (a few files, --mode, a host without GNU tar, a link where the
// tree goes, a large file) and is cut off partway, its client or its daemon killed, leaves nothing
// under its final name, so the same copy again puts the tree where an uncut copy puts it, never into
// a folder of that name, and a large file goes on from what arrived. Up and down the host's SFTP server goes silent on cue to hold the copy partway; within
// the host its cp is held at one file.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"
#include "support/openssh_word.h"
#include "support/sftp_stall.h"

namespace pelk::test {
namespace {

// The staging folders and partial files beside `to` and below it.
std::vector<std::string> partial_names(const fs::path& to) {
  std::vector<std::string> names;
  const std::string start = "." + to.filename().string() + "~";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(to.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(start) || name.ends_with(".pelk-part")) names.push_back(entry.path().string());
  }
  if (fs::is_directory(fs::symlink_status(to)) && has_part_file(to)) names.push_back(to.string() + "/...");
  return names;
}

// Where the system keeps a tool the host's wrappers end in.
fs::path system_tool(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    if (fs::exists(fs::path(folder) / name)) return fs::canonical(fs::path(folder) / name);
  }
  return {};
}

// The host's tools: its tar is gone while "notar" stands in `tools`, and its cp holds the copy of a
// file named held.txt while "shut" stands (writing the pid of the script that ran it to "held"),
// then fails it.
void write_tools(const fs::path& tools) {
  const fs::path tar = tools / "tar";
  std::ofstream(tar) << fmt::format("#!/bin/sh\n[ -e '{0}/notar' ] && {{ echo 'tar: not found' >&2; exit 127; }}\n"
                                    "exec '{1}' \"$@\"\n",
                                    tools.string(), system_tool("tar").string());
  const fs::path cp = tools / "cp";
  std::ofstream(cp) << fmt::format(
      "#!/bin/sh\ncase \"$*\" in */held.txt\\ *) if [ -e '{0}/shut' ]; then echo $PPID > '{0}/held.new'; "
      "mv '{0}/held.new' '{0}/held'; while [ -e '{0}/shut' ]; do sleep 0.05; done; exit 1; fi ;; esac\n"
      "exec '{1}' \"$@\"\n",
      tools.string(), system_tool("cp").string());
  fs::permissions(tar, fs::perms::owner_all);
  fs::permissions(cp, fs::perms::owner_all);
}

// Cuts a running copy to `to` off, by killing its daemon or the client outright, and waits until a
// daemon that lives on holds nothing of it.
void cut_off(RemotePelk& p, Background& client, bool kill_daemon, const fs::path& to,
             const std::map<std::string, std::string>& env) {
  if (kill_daemon) {
    p.kill_daemon();
  } else {
    pid_t pelk = 0;
    ASSERT_TRUE(wait_until([&] { return (pelk = find_client(to.string())) > 0; }));
    ::kill(pelk, SIGKILL);
  }
  client.wait();
  if (!kill_daemon) {
    EXPECT_TRUE(wait_until([&] { return requests_in_flight(p, env) == 0; }));
  }
}

// A tree of `files` files in two folders with bits and times of their own, held.txt among them.
void make_source(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path file = root / fmt::format("d{}", i % 2) / (i == files / 2 ? std::string("held.txt")
                                                                              : fmt::format("f{:03}.txt", i));
    write_all(file, std::string(4000 + i, static_cast<char>('a' + i % 26)));
    fs::permissions(file, static_cast<fs::perms>(i % 3 == 0 ? 0600 : i % 3 == 1 ? 0644 : 0755));
    set_mtime(file, 1600000000 + i);
  }
  fs::permissions(root / "d1", static_cast<fs::perms>(0750));
  for (const char* dir : {"d0", "d1", ""}) set_mtime(*dir ? root / dir : root, 1500000000);
}

TEST(CopyRetried, ACutFreshTreeLeavesNothingAndTheSameCopyLandsWhereAnUncutOneDoes) {
  StallingSftp stall;
  if (!stall.available()) GTEST_SKIP() << "needs python3 and an sftp-server program";
  TempDir local("pelk-retry-local");
  TempDir remote("pelk-retry-remote");
  TempDir tools("pelk-retry-tools");
  write_tools(tools.path());
  RemotePelk p("", SshdOptions{.extra_config = {stall.subsystem_line(),
                                                "SetEnv SHLVL=1 " + openssh_word("PATH=" + tools.path().string() + ":/usr/bin:/bin")}});
  // A copy held partway waits for the test, never for its stall limit.
  const std::map<std::string, std::string> env{{"PELK_COPY_STALL_SECS", "3600"}};
  enum class Road { Up, Down, Within };
  struct Case {
    const char* name;
    Road road;
    int files;
    bool mode = false;     // --mode
    bool no_tar = false;   // the host has no tar
    bool link_in_way = false;  // a link stands where the tree goes
    bool kill_daemon = false;  // else the client
  };
  const Case cases[] = {
      {"up, a few files, client killed", Road::Up, 40},
      {"up, a few files, daemon killed", Road::Up, 40, false, false, false, true},
      {"down, a few files, client killed", Road::Down, 40},
      {"down, a few files, daemon killed", Road::Down, 40, false, false, false, true},
      {"up, --mode, client killed", Road::Up, 150, true},
      {"down, --mode, daemon killed", Road::Down, 150, true, false, false, true},
      {"up, no GNU tar, daemon killed", Road::Up, 150, false, true, false, true},
      {"down, no GNU tar, client killed", Road::Down, 150, false, true},
      {"up, a link where the tree goes, client killed", Road::Up, 40, false, false, true},
      {"down, a link where the tree goes, daemon killed", Road::Down, 40, false, false, true, true},
      {"within, no GNU tar, client killed", Road::Within, 40, false, true},
      {"within, no GNU tar, daemon killed", Road::Within, 40, false, true, false, true},
      {"within, a link where the tree goes, daemon killed", Road::Within, 40, false, false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = fmt::format("r{}", n++);
    const bool up = c.road == Road::Up;
    const fs::path from = (up ? local.path() : remote.path()) / row / "src";
    const fs::path there = (c.road == Road::Down ? local.path() : remote.path()) / row;
    const fs::path to = there / "dst";
    const fs::path uncut = there / "ref";
    make_source(from, c.files);
    fs::create_directories(there);
    if (c.link_in_way) {
      for (const fs::path& at : {to, uncut}) fs::create_symlink("elsewhere", at);
    }
    const auto args_to = [&](const fs::path& dest) {
      std::vector<std::string> args = {"cp"};
      if (c.mode) args.insert(args.end(), {"--mode", "640"});
      args.push_back(up ? from.string() : "web:" + from.string());
      args.push_back(c.road == Road::Down ? dest.string() : "web:" + dest.string());
      return args;
    };
    if (c.no_tar) std::ofstream(tools.path() / "notar") << "";
    auto first = p.run(args_to(uncut), {}, env);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

    if (c.road == Road::Up) stall.arm(StallingSftp::kWrite, c.files / 2);
    if (c.road == Road::Down) stall.arm(StallingSftp::kRead, c.files / 2);
    if (c.road == Road::Within) std::ofstream(tools.path() / "shut") << "";
    const fs::path held = tools.path() / "held";
    {
      Background client(p, args_to(to), env);
      ASSERT_TRUE(wait_until([&] {
        return (c.road == Road::Within ? fs::exists(held) : stall.silent()) || client.finished;
      }));
      ASSERT_FALSE(client.finished) << client.result.out << client.result.err;
      cut_off(p, client, c.kill_daemon, to, env);
    }
    if (c.road == Road::Within) {
      // The host's script goes on once its cp fails; it ends before anything else is looked at.
      const pid_t script = static_cast<pid_t>(std::stol(read_file(held)));
      fs::remove(tools.path() / "shut");
      EXPECT_TRUE(wait_until([&] { return !process_runs(script); }));
      fs::remove(held);
    }
    // Nothing of the tree under its final name: what stood there stands.
    if (c.link_in_way) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to)));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
    // The daemon of a client killed removed what its copy had made.
    if (!c.kill_daemon) {
      std::vector<std::string> left;
      EXPECT_TRUE(wait_until([&] { return (left = partial_names(to)).empty(); })) << left.front();
    }

    auto again = p.run(args_to(to), {}, env);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    fs::remove(tools.path() / "notar");
    const auto different = tree_differences(to, uncut);
    EXPECT_TRUE(different.empty()) << fmt::format("{}", fmt::join(different, "\n"));
    const auto left = partial_names(to);
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// A large file of a fresh tree cut off partway goes on from the bytes that arrived: the next copy
// takes its partial file over from the staging folder the cut copy left, whether the daemon was
// killed (the partial file still under the name of the run that wrote it) or the client (the
// daemon leaves such a staging folder for the next copy).
TEST(CopyRetried, ALargeFileOfACutFreshTreeGoesOnFromTheBytesThatArrived) {
  StallingSftp stall;
  if (!stall.available()) GTEST_SKIP() << "needs python3 and an sftp-server program";
  TempDir local("pelk-retry-big-local");
  TempDir remote("pelk-retry-big-remote");
  RemotePelk p("", SshdOptions{.extra_config = {stall.subsystem_line()}});
  const std::map<std::string, std::string> env{{"PELK_COPY_STALL_SECS", "3600"}};
  std::string big(20u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  struct Case {
    const char* name;
    bool up;
    bool kill_daemon;  // else the client
  };
  const Case cases[] = {{"up, daemon killed", true, true},
                        {"up, client killed", true, false},
                        {"down, daemon killed", false, true},
                        {"down, client killed", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = fmt::format("big{}", n++);
    const fs::path from = (c.up ? local.path() : remote.path()) / row / "src";
    const fs::path to = (c.up ? remote.path() : local.path()) / row / "dst";
    write_all(from / "big.bin", big);
    write_all(from / "a.txt", "a\n");
    write_all(from / "sub" / "b.txt", "b\n");
    fs::create_directories(to.parent_path());
    const std::vector<std::string> args = {"--json", "cp", (c.up ? "" : "web:") + from.string(),
                                           (c.up ? "web:" : "") + to.string()};
    // Some blocks of the large file arrive before the server goes silent.
    stall.arm(c.up ? StallingSftp::kWrite : StallingSftp::kRead, 40);
    {
      Background client(p, args, env);
      ASSERT_TRUE(wait_until([&] { return stall.silent() || client.finished; }));
      ASSERT_FALSE(client.finished) << client.result.out << client.result.err;
      cut_off(p, client, c.kill_daemon, to, env);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));

    auto again = p.run(args, {}, env);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    const Json result = Json::parse(again.out);
    EXPECT_EQ(result.value("resumed", 0), 1) << again.out;
    EXPECT_LT(result.value("bytes", big.size()), big.size()) << again.out;
    const auto different = tree_differences(to, from);
    EXPECT_TRUE(different.empty()) << fmt::format("{}", fmt::join(different, "\n"));
    const auto left = partial_names(to);
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
}  // namespace pelk::test
