// A fresh tree in one archive, against a real sshd (on this machine, so remote paths are paths
// here too): which plans go that way, a tree up and down arriving whole with its bits, times and
// links, a staging name planted as a link never written through, a file that cannot be written
// here whole, and hosts whose tar is missing, fails or sends what was not asked for, leaving
// nothing behind.
#include "engine/transfer/tree_stream.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "engine/server_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/sha256_stream.h"
#include "engine/transfer/tar_format.h"
#include "engine/transfer/tree_stream_fixture.h"
#include "support/process.h"
#include "support/wait.h"

namespace pelk::transfer {
namespace {

using namespace test_tree;

class TreeStream : public test::ServerEngineTest {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  test::TempDir dir_{"pelk-tree-stream"};
};

TEST_F(TreeStream, AFreshTreeGoesUpAndComesDownWholeWithItsBitsTimesAndLinks) {
  const Expected e = make_tree(path("src"));
  struct Case {
    const char* name;
    bool up;
    std::string from;
    std::string to;
  } cases[] = {{"up", true, "src", "up"}, {"down", false, "up", "down"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream_tree(home_, c.up, path(c.from), path(c.to));
    ASSERT_TRUE(s.chosen);
    ASSERT_TRUE(s.outcome) << s.outcome.error().message;
    ASSERT_TRUE(s.outcome->sent);
    ASSERT_EQ(s.outcome->files.size(), e.files.size());
    for (std::size_t k = 0; k < s.outcome->files.size(); ++k) {
      const auto& outcome = s.outcome->files[k];
      ASSERT_TRUE(outcome) << outcome.error().message;
      const std::string& content = e.files.at(s.rel_paths[k]).first;
      EXPECT_EQ(outcome->bytes, content.size());
      EXPECT_EQ(outcome->digest, digest_of(content));
    }
    expect_tree(path(c.to), e);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_of(path(c.to)))));
  }
}

// What the plan says of links, of second names of a file and of names a host's tar would read as
// escapes or options is what arrives, in both directions and wherever the entry sorts: a followed
// link as its target's bytes, a hard link as a file of its own (as rsync -a without -H gives), a
// name with backslashes, a line break or a leading dash as it is.
TEST_F(TreeStream, LinksHardLinksAndOddNamesArriveAsThePlanSaysWhereverTheySort) {
  Expected e = make_tree(path("src"));
  const fs::path src = path("src");
  // The link of the tree is followed: a file with the bytes, bits and time of what it names.
  e.files["d0/link"] = e.files.at("run.sh");
  e.links.clear();
  fs::create_hard_link(src / "d1/s4/f004.txt", src / "d1/s4/hard");
  e.files["d1/s4/hard"] = e.files.at("d1/s4/f004.txt");
  const std::pair<std::string, std::string> odd[] = {
      {"d1/a\\tb", "backslash and t"}, {"d1/dos\\\\p.txt", "two backslashes"}, {"d1/nl\nname", "a line break"},
      {"d1/-x", "a leading dash"},     {"d1/s4/\\", "a backslash alone"},  {"0first\\n", "sorts first"}};
  for (const auto& [rel, content] : odd) {
    std::ofstream(src / rel, std::ios::binary) << content;
    fs::permissions(src / rel, static_cast<fs::perms>(0640));
    e.files[rel] = {content, 0640};
  }
  fs::create_symlink("f004.txt", src / "d1/s4/zlink");
  e.files["d1/s4/zlink"] = e.files.at("d1/s4/f004.txt");
  for (const auto& entry : fs::recursive_directory_iterator(src)) set_time(entry.path(), e.time);
  set_time(src, e.time);

  StreamOptions follow;
  follow.links = false;
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "up" : "down");
    const Streamed s = up ? stream_tree(home_, true, src, path("up"), follow)
                          : stream_tree(home_, false, path("up"), path("down"), follow);
    ASSERT_TRUE(s.chosen);
    ASSERT_TRUE(s.outcome) << s.outcome.error().message;
    ASSERT_TRUE(s.outcome->sent);
    EXPECT_EQ(s.outcome->warning, "");
    expect_tree(path(up ? "up" : "down"), e);
  }
}

// A link under the name staging folders once had is never written through: each run stages under
// a name of its own.
TEST_F(TreeStream, AStagingNamePlantedAsALinkIsNeverWrittenThrough) {
  const Expected e = make_tree(path("src"));
  fs::create_directories(path("victim"));
  std::ofstream(path("victim/keep.txt")) << "keep";
  fs::create_directory_symlink(path("victim"), path(".up.pelk-part"));
  fs::create_directory_symlink(path("victim"), path(".down.pelk-part"));
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "up" : "down");
    const Streamed s = up ? stream_tree(home_, true, path("src"), path("up")) : stream_tree(home_, false, path("up"), path("down"));
    ASSERT_TRUE(s.outcome) << s.outcome.error().message;
    ASSERT_TRUE(s.outcome->sent);
    expect_tree(path(up ? "up" : "down"), e);
  }
  EXPECT_EQ(test::read_file(path("victim/keep.txt")), "keep");
  std::size_t in_victim = 0;
  for (auto it = fs::recursive_directory_iterator(path("victim")); it != fs::recursive_directory_iterator(); ++it) ++in_victim;
  EXPECT_EQ(in_victim, 1u);
}

// Files this process writes may not pass `bytes` while it lives (a disk that fills up): a write
// past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A file that cannot be written here whole (a disk that fills up) is never left cut short under its
// name: the copy fails at once with the reason, naming the file where it was to go, since the
// file-by-file road would meet the same disk; nothing of the tree is kept.
TEST_F(TreeStream, AFileThatCannotBeWrittenHereFailsTheCopyWithItsReason) {
  const Expected e = make_tree(path("src"));
  std::ofstream(path("src/big.bin"), std::ios::binary) << std::string(200 << 10, 'b');
  set_time(path("src/big.bin"), e.time);
  set_time(path("src"), e.time);
  Streamed s;
  {
    FileSizeLimit limit(64 << 10);
    s = stream_tree(home_, false, path("src"), path("down"));
  }
  ASSERT_TRUE(s.chosen);
  ASSERT_FALSE(s.outcome);
  EXPECT_EQ(s.outcome.error().code, ErrorCode::Io);
  EXPECT_EQ(s.outcome.error().message, "write " + path("down/big.bin").string() + ": File too large");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("down"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging_of(path("down")))));
}

class HostsWithOddTar : public test::RestrictedPathTest {
 protected:
  test::TempDir dir_{"pelk-odd-tar"};
};

// What a host's tar does decides only how the tree travels: without one, when it fails (a file it
// could not read) or when it sends what was not asked for, nothing is made, a warning says why, and
// the file-by-file path takes the copy.
TEST_F(HostsWithOddTar, NothingIsKeptUnlessTheWholeTreeArrivedAsAskedFor) {
  fs::path real_tar;
  for (const char* folder : {"/usr/bin", "/bin"}) {
    if (fs::exists(fs::path(folder) / "tar")) real_tar = fs::canonical(fs::path(folder) / "tar");
  }
  ASSERT_FALSE(real_tar.empty());
  struct Case {
    const char* name;
    std::string tar_script;  // empty: no tar at all
    bool up;
  };
  const std::string fails_after = fmt::format("#!/bin/sh\n{} \"$@\"\nexit 2\n", real_tar.string());
  const std::string other_entries = fmt::format("#!/bin/sh\nexec {} -c -f - ./d0\n", real_tar.string());
  const Case cases[] = {
      {"no tar, up", "", true},
      {"no tar, down", "", false},
      {"tar fails, up", fails_after, true},
      {"tar fails, down", fails_after, false},
      {"entries not asked for, down", other_entries, false},
  };
  make_tree(dir_.path() / "src");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = dir_.path() / fmt::format("bin{}", n++);
    EXPECT_TRUE(link_tools(bin, {"sh", "rm", "mkdir", "mv", "rmdir"}).empty());
    if (!c.tar_script.empty()) {
      std::ofstream(bin / "tar") << c.tar_script;
      fs::permissions(bin / "tar", fs::perms::owner_all);
    }
    test::EngineHome home;
    auto sshd = start_with_path(bin, home);
    const fs::path to = dir_.path() / fmt::format("to{}", n);
    const Streamed s = stream_tree(home, c.up, dir_.path() / "src", to);
    ASSERT_TRUE(s.chosen);
    ASSERT_TRUE(s.outcome) << s.outcome.error().message;
    EXPECT_FALSE(s.outcome->sent);
    // The result says why the tree went file by file, whatever the reason.
    EXPECT_NE(s.outcome->warning.find("file by file"), std::string::npos) << s.outcome->warning;
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_of(to))));
  }
}

// A host whose shell is slow to start (a login under load, a start file that takes its time): the
// copy's no-data bound guards a tar that went silent, not the wait for the shell, so the tree still
// travels as one archive. Here the shell of each archive command waits for the test, which lets it
// start only once the bound has passed twice over; the copy's other commands start at once.
class SlowShellHost : public test::RestrictedPathTest {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  test::TempDir dir_{"pelk-slow-shell"};
};

TEST_F(SlowShellHost, ATreeTravelsAsOneArchiveHoweverLongTheShellTakesToStart) {
  constexpr std::chrono::seconds kStall{2};
  const fs::path sh = system_tool("sh");
  ASSERT_FALSE(sh.empty());
  write_tool(path("bin"), "sh",
             fmt::format("#!{}\ncase \"$*\" in *'tar -'*) touch {}; while [ ! -e {} ]; do sleep 0.05; done ;; esac\n"
                         "exec {} \"$@\"\n",
                         sh.string(), shell_quote(path("STARTED").string()), shell_quote(path("GO").string()),
                         sh.string()));
  const Expected e = make_tree(path("src"));
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "up" : "down");
    fs::remove(path("STARTED"));
    fs::remove(path("GO"));
    test::EngineHome home;
    auto sshd = start_with_tools_first(path("bin"), home);
    const fs::path to = path(up ? "up" : "down");
    std::thread starter([&] {
      EXPECT_TRUE(test::wait_until([&] { return fs::exists(path("STARTED")); }));
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_TRUE(test::wait_until([&] { return std::chrono::steady_clock::now() - asked >= 2 * kStall; }));
      std::ofstream(path("GO")) << "";
    });
    const Streamed s = stream_tree(home, up, path("src"), to, StreamOptions{.stall = kStall});
    starter.join();
    EXPECT_TRUE(s.chosen);
    if (!s.outcome) {
      ADD_FAILURE() << s.outcome.error().message;
      continue;
    }
    EXPECT_TRUE(s.outcome->sent) << s.outcome->warning;
    expect_tree(to, e);
  }
}

// Which plans go as one archive: one folder from one side to a target that is not there yet, with
// enough files, all new, none large, every bit and time known.
TEST(TreeStreamChoice, OnlyAWholeFreshTreeOfManySmallFilesGoesAsOneArchive) {
  RemoteSide host_record;
  const Side host = &host_record;
  const auto fresh_plan = [&](Side source_side, const std::string& root) {
    CopyPlan plan;
    plan.dirs.push_back(PlannedDir{root, 0755u, 100u});
    plan.dirs.push_back(PlannedDir{root + "/sub", 0755u, 100u});
    for (int i = 0; i < 200; ++i) {
      const std::string rel = fmt::format("sub/f{}", i);
      plan.files.push_back(PlannedFile{source_side, "/src/" + rel, root + "/" + rel, rel, 10, 0644u, 100u});
    }
    return plan;
  };
  struct Case {
    const char* name;
    std::function<void(CopyPlan&)> change;
    bool up = true;
    std::size_t sources = 1;
    std::optional<std::uint32_t> mode;
    bool goes;
  };
  const Case cases[] = {
      {"a fresh tree up", [](CopyPlan&) {}, true, 1, std::nullopt, true},
      {"a fresh tree down", [](CopyPlan&) {}, false, 1, std::nullopt, true},
      {"the target is there", [](CopyPlan& p) { p.dirs[0].existed = true; }, true, 1, std::nullopt, false},
      {"a link stands at the target", [](CopyPlan& p) { p.dirs[0].replaces_entry = true; }, true, 1, std::nullopt, false},
      {"few files", [](CopyPlan& p) { p.files.resize(kTreeStreamMinFiles - 1); }, true, 1, std::nullopt, false},
      {"a file large enough to resume", [](CopyPlan& p) { p.files[7].size = kResumeMinSize; }, true, 1, std::nullopt, false},
      {"a file replaced", [](CopyPlan& p) { p.files[3].decision = Decision::Replace; }, true, 1, std::nullopt, false},
      {"a file's bits unknown", [](CopyPlan& p) { p.files[3].mode.reset(); }, true, 1, std::nullopt, false},
      {"a name with a line break", [](CopyPlan& p) {
         p.files[3].rel_path = "sub/a\nb";
         p.files[3].source_path = "/src/sub/a\nb";
       }, false, 1, std::nullopt, true},
      {"a file outside the folder the others end in", [](CopyPlan& p) { p.files[3].source_path = "/elsewhere/f"; },
       false, 1, std::nullopt, false},
      {"up from paths spelt as Windows does", [](CopyPlan& p) {
         for (auto& file : p.files) file.source_path = "C:\\src\\" + file.rel_path.substr(0, 3) + "\\" + file.rel_path.substr(4);
       }, true, 1, std::nullopt, true},
      {"deletes", [](CopyPlan& p) { p.deletes.push_back(PlannedDelete{"/x/y", false}); }, true, 1, std::nullopt, false},
      {"two sources", [](CopyPlan&) {}, true, 2, std::nullopt, false},
      {"an explicit mode", [](CopyPlan&) {}, true, 1, 0600u, false},
      {"a file from another side", [&](CopyPlan& p) { p.files[5].source_side = host; }, true, 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyPlan plan = fresh_plan(c.up ? nullptr : host, "/dst/t");
    c.change(plan);
    EXPECT_EQ(goes_as_tree_stream(plan, c.up ? host : nullptr, c.sources, 1, c.mode), c.goes);
  }
  // Between two folders of this machine there is nothing to stream.
  EXPECT_FALSE(goes_as_tree_stream(fresh_plan(nullptr, "/dst/t"), nullptr, 1, 1, std::nullopt));
}

// The host's side of a tree going up, run here by the local shell: the tree goes under its final
// name only when the archive ends in the mark it was sent with. A stream cut between two entries
// (which GNU tar takes without an error), a mark of another copy or one cut short leaves nothing,
// and the staging folder goes too.
TEST(TreeUnpackScript, OnlyAnArchiveEndingInItsMarkIsPutInPlace) {
  test::TempDir dir("pelk-unpack");
  std::string entries;
  append_tar_header(entries, TarEntry{std::string(kTreeStreamTop), TarKind::Dir, 0755u, 1600000000u, 0, {}});
  for (int i = 0; i < 3; ++i) {
    const std::string content = fmt::format("file {}\n", i);
    append_tar_header(entries, TarEntry{fmt::format("{}/f{}", kTreeStreamTop, i), TarKind::File, 0644u, 1600000000u,
                                        content.size(), {}});
    entries += content;
    entries.append(tar_padding(content.size()), '\0');
  }
  std::string no_mark = entries;
  append_tar_end(no_mark);
  std::string other_end = tree_archive_end("END other 4");
  const std::string whole_end = tree_archive_end("END mine 4");
  struct Case {
    const char* name;
    std::string archive;
    bool placed;
  } cases[] = {
      {"whole", entries + whole_end, true},
      {"cut between two entries", entries, false},
      {"cut inside the mark", entries + whole_end.substr(0, 600), false},
      {"ended without a mark", no_mark, false},
      {"another copy's mark", entries + other_end, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / fmt::format("t{}", n++);
    const fs::path staging = dir.path() / ("." + root.filename().string() + ".pelk-part");
    test::ProcessOptions options;
    options.stdin_text = c.archive;
    const auto r = test::run_process(
        {"/bin/sh", "-c", tree_unpack_script(root.string(), staging.string(), "END mine 4")}, options);
    EXPECT_EQ(r.exit_code == 0, c.placed) << r.err;
    EXPECT_EQ(fs::exists(root / "f2"), c.placed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    if (c.placed) {
      EXPECT_EQ(test::read_file(root / "f1"), "file 1\n");
      EXPECT_NE(r.out.find("DONE"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    }
  }
}

}  // namespace
}  // namespace pelk::transfer
