// A fresh tree copied within one host, against a real sshd (on this machine, so a host's paths are
// paths here too): the host's own tar copies it in one go into a staging folder of the run, its
// files are hashed in one pass, and only a whole tree takes its final name. A tree that is refused
// (a name with a line feed), a source file gone when the host reads it, a destination that fills up
// and a host's copy stopped at its time limit leave nothing under the final name and no staging
// folder once the next copy ran.
#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "engine/server_engine.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/tree_stream_fixture.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"

namespace pelk::transfer {
namespace {

using namespace test_tree;

class SameHostTree : public test::RestrictedPathTest {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  // `tar` and `cp` first on the host's PATH: each call is noted in "calls", then `before` runs,
  // then the system's own tool.
  void wrap_tools(const fs::path& bin, const std::string& before = "") const {
    for (const char* tool : {"tar", "cp"}) {
      write_tool(bin, tool,
                 fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\n{}exec '{}' \"$@\"\n", tool, path("calls").string(),
                             before, system_tool(tool).string()));
    }
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(path("calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir dir_{"pelk-same-host-tree"};
};

// The tree digest a copy reports: "{digest}  ./{rel}\n" per file, in byte order of the paths.
std::string tree_digest_of(const Expected& e) {
  std::string lines;
  for (const auto& [rel, file] : e.files) lines += fmt::format("{}  ./{}\n", digest_of(file.first), rel);
  return digest_of(lines);
}

// Every entry below `folder` whose name holds the partial suffix.
std::vector<std::string> partial_names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".pelk-part") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

req::Copy within_host(const fs::path& from, const fs::path& to, bool links, const std::string& host = "web") {
  req::Copy copy;
  copy.srcs = {{host, from.string()}};
  copy.dst = {host, to.string()};
  copy.opts.links = links;
  return copy;
}

TEST_F(SameHostTree, AFreshTreeIsCopiedByTheHostInOneGoAndArrivesExact) {
  Expected tree = make_tree(path("src"));
  // A second name of a file arrives as a file of its own; an excluded file does not arrive.
  fs::create_hard_link(path("src/run.sh"), path("src/d2/hard.sh"));
  tree.files["d2/hard.sh"] = tree.files["run.sh"];
  std::ofstream(path("src/d1/left-out.log")) << "excluded\n";
  for (const char* dir : {"d1", "d2"}) set_time(path("src") / dir, tree.time);

  const fs::path bin = path("bin");
  wrap_tools(bin);
  test::EngineHome home;
  auto sshd = start_with_tools_first(bin, home);
  struct Case {
    const char* name;
    bool links;
  };
  const Case cases[] = {{"links kept", true}, {"links followed", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("calls"));
    const fs::path to = path(fmt::format("dst{}", n++));
    req::Copy copy = within_host(path("src"), to, c.links);
    copy.opts.exclude = {"*.log"};
    copy.opts.verify = true;
    const Result<JsonValue> r = copy_through_engine(home, copy);
    ASSERT_TRUE(r) << r.error().message;

    Expected want = tree;
    if (!c.links) {
      // The link is followed: the file it names arrives under its name.
      want.files["d0/link"] = want.files["run.sh"];
      want.links.clear();
    }
    expect_tree(to, want);
    const JsonValue& result = *r;
    EXPECT_EQ(result["files"], want.files.size()) << json_to_compact_text(result);
    EXPECT_EQ(result["tree_sha256"], tree_digest_of(want)) << json_to_compact_text(result);
    EXPECT_EQ(result["verified"], true) << json_to_compact_text(result);
    EXPECT_FALSE(result.contains("warnings")) << json_to_compact_text(result);
    EXPECT_TRUE(partial_names(dir_.path()).empty());
    // The host's tar made the tree; no file went on its own.
    const auto made = calls();
    EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const auto& line) { return line.starts_with("cp "); }), 0);
    EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const auto& line) { return line.starts_with("tar -c"); }), 1);
  }
}

// Each entry below `root` as lstat shows it: kind, bits, whole-second time, and a file's bytes or a
// link's text.
std::map<std::string, std::string> entries_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    std::string what = fmt::format("{:o} {} ", st.st_mode, st.st_mtime);
    if (S_ISREG(st.st_mode)) what += test::read_file(entry.path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(entry.path()).string();
    out[fs::relative(entry.path(), root).string()] = what;
  }
  struct stat st {};
  EXPECT_EQ(::lstat(root.c_str(), &st), 0) << root;
  out["."] = fmt::format("{:o} {}", st.st_mode, st.st_mtime);
  return out;
}

TEST_F(SameHostTree, TheHostsCopyMakesWhatTheFileByFileRoadMakes) {
  make_tree(path("src"));
  const fs::path bin = path("bin");
  fs::create_directories(bin);
  test::EngineHome home;
  auto sshd = start_with_tools_first(bin, home);
  struct Case {
    const char* name;
    bool links;
    std::optional<std::string> mode;
  };
  const Case cases[] = {{"links kept", true, std::nullopt},
                        {"links followed", false, std::nullopt},
                        {"under --mode", true, "640"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> made[2];
    for (const bool gnu_tar : {true, false}) {
      // A host without GNU tar leaves the tree to the file-by-file road, which builds it in staging.
      if (!gnu_tar) write_tool(bin, "tar", "#!/bin/sh\necho 'bsdtar 3.6'\n");
      const fs::path to = path(fmt::format("dst{}", n++));
      req::Copy copy = within_host(path("src"), to, c.links);
      copy.mode = c.mode;
      const Result<JsonValue> r = copy_through_engine(home, copy);
      ASSERT_TRUE(r) << r.error().message;
      const std::string warnings = json_to_compact_text(r->value("warnings", JsonValue::array()));
      EXPECT_EQ(warnings.find("(the host has no GNU tar); it was copied file by file") != std::string::npos, !gnu_tar)
          << warnings;
      made[gnu_tar ? 0 : 1] = entries_of(to);
      fs::remove(bin / "tar");
    }
    EXPECT_EQ(made[0], made[1]);
    EXPECT_TRUE(partial_names(dir_.path()).empty());
  }
}

TEST_F(SameHostTree, ARefusedOrFailedTreeLeavesNothingUnderItsFinalName) {
  const fs::path bin = path("bin");
  fs::create_directories(bin);
  const AccountLogin account;
  test::EngineHome home;
  auto sshd = start_with_tools_first(bin, home, account.server_config());
  // A login that is not root copies in a folder of its own, and its tools note their calls too.
  if (account.available()) {
    account.let_in(*sshd, home);
    ::chmod(dir_.path().c_str(), 0711);
    fs::create_directories(path("mine"));
    std::ofstream(path("calls")) << "";
    account.give(path("mine"));
    account.give(path("calls"));
  }

  enum class Trouble { LineFeed, Vanished, OutOfTime };
  struct Case {
    const char* name;
    Trouble trouble;
    // The host's login is not root, and the tree holds a folder of 0555 that the host's copy
    // makes before the trouble.
    bool as_account;
  };
  const Case cases[] = {
      {"a file name with a line feed", Trouble::LineFeed, false},
      {"a source file gone when the host reads it", Trouble::Vanished, false},
      {"the host's copy stopped at its time limit", Trouble::OutOfTime, false},
      {"a source file gone when the host reads it, as a login that is not root", Trouble::Vanished, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_account && !account.available()) continue;  // the account needs root to be made
    const std::string host = c.as_account ? "box" : "web";
    const fs::path base = c.as_account ? path("mine") : dir_.path();
    const fs::path source = base / fmt::format("src{}", n);
    Expected tree = make_tree(source);
    if (c.as_account) {
      add_read_only_folder(source, tree);
      account.give(source);
    }
    // The trouble's own file, listed with the tree.
    const fs::path odd = c.trouble == Trouble::LineFeed ? source / "d0/line\nfeed.txt" : source / "d1/s1/victim.txt";
    const auto put_odd = [&] {
      std::ofstream(odd) << "here when listed\n";
      set_time(odd, tree.time);
      set_time(odd.parent_path(), tree.time);
    };
    std::optional<test::ScopedEnv> limit;
    switch (c.trouble) {
      case Trouble::LineFeed:
        put_odd();
        break;
      case Trouble::Vanished:
        put_odd();
        tree.files["d1/s1/victim.txt"] = {"here when listed\n", 0644};
        // Gone before the host reads any file, whichever tool reads first.
        wrap_tools(bin, fmt::format("rm -f '{}'\n", odd.string()));
        ::chmod(bin.c_str(), 0755);
        for (const char* tool : {"tar", "cp"}) ::chmod((bin / tool).c_str(), 0755);
        break;
      case Trouble::OutOfTime:
        // A host's copy that would take longer than its limit: its tar waits until it is stopped.
        limit.emplace("PELK_SAME_HOST_COPY_SECS", "1");
        write_tool(bin, "tar",
                   fmt::format("#!/bin/sh\ncase \"$1\" in --version) exec '{}' \"$@\" ;; esac\n"
                               "i=0; while [ ! -e '{}' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "exec '{}' \"$@\"\n",
                               system_tool("tar").string(), path("STOP").string(), system_tool("tar").string()));
        break;
    }
    const fs::path to = base / fmt::format("t{}", n++);
    const Result<JsonValue> r = copy_through_engine(home, within_host(source, to, true, host));

    ASSERT_FALSE(r) << json_to_compact_text(*r);
    const std::string& message = r.error().message;
    switch (c.trouble) {
      case Trouble::LineFeed:
        EXPECT_EQ(r.error().code, ErrorCode::Usage) << message;
        EXPECT_NE(message.find("file names with newlines are not supported"), std::string::npos) << message;
        break;
      case Trouble::Vanished:
        // The file-by-file road names the file it could not read.
        EXPECT_NE(message.find("victim.txt"), std::string::npos) << message;
        EXPECT_NE(message.find("No such file"), std::string::npos) << message;
        break;
      case Trouble::OutOfTime:
        EXPECT_EQ(r.error().code, ErrorCode::Remote) << message;
        EXPECT_NE(message.find(fmt::format("copy on web did not finish (0 of {} files): ", tree.files.size())),
                  std::string::npos)
            << message;
        EXPECT_TRUE(message.ends_with("the host's copy was stopped after its time limit of 1s")) << message;
        break;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    EXPECT_EQ(partial_names(dir_.path()), std::vector<std::string>{});

    // The same copy once the trouble is gone makes the whole tree, and no staging stays beside it.
    std::ofstream(path("STOP")) << "";
    limit.reset();
    for (const char* tool : {"tar", "cp"}) fs::remove(bin / tool);
    if (c.trouble == Trouble::LineFeed) {
      fs::remove(odd);
      set_time(odd.parent_path(), tree.time);
    } else if (c.trouble == Trouble::Vanished) {
      put_odd();
    }
    // What a run cut off left for the name goes with the next copy, whatever bits its folders took.
    if (c.as_account) account.give(leave_over_run_staging(to, RunMark().text()));
    const Result<JsonValue> again = copy_through_engine(home, within_host(source, to, true, host));
    ASSERT_TRUE(again) << again.error().message;
    expect_tree(to, tree);
    EXPECT_EQ(partial_names(dir_.path()), std::vector<std::string>{});
    fs::remove(path("STOP"));
  }
}

TEST_F(SameHostTree, ADestinationThatFillsUpFailsAtOnceAndKeepsNothing) {
  // More than the small disk holds, in files of 64 KiB: the disk fills partway through the tree.
  test::SmallDisk disk(2u << 20);
  PELK_SKIP_UNLESS_MOUNTED(disk);
  make_tree(path("src"));
  for (int i = 0; i < 60; ++i) {
    std::ofstream(path("src") / fmt::format("d2/bulk{:02}.bin", i), std::ios::binary)
        << std::string(64u << 10, static_cast<char>('A' + i % 26));
  }
  const fs::path bin = path("bin");
  wrap_tools(bin);
  test::EngineHome home;
  auto sshd = start_with_tools_first(bin, home);
  const fs::path to = disk.path() / "tree";
  const Result<JsonValue> r = copy_through_engine(home, within_host(path("src"), to, true));

  ASSERT_FALSE(r) << json_to_compact_text(*r);
  // The reason, naming where: the file-by-file road would meet the same full disk, so it is not
  // tried.
  EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("write web:" + to.string() + "/d2/bulk"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find(".pelk-part"), std::string::npos) << r.error().message;
  const auto made = calls();
  EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const auto& line) { return line.starts_with("cp "); }), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
  EXPECT_TRUE(partial_names(disk.path()).empty());
}

}  // namespace
}  // namespace pelk::transfer
