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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/sha256_stream.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kHourAgo = 3600;

std::string digest_of(const std::string& text) {
  Sha256Stream hash;
  hash.update(text);
  return hash.hex_digest();
}

void set_time(const fs::path& p, std::int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What a tree holds: each file's bytes and bits, each folder's bits, each link's text, and every
// entry's time.
struct Expected {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  std::map<std::string, unsigned> dirs;
  std::map<std::string, std::string> links;
  std::int64_t time = 0;
};

// 150 files in folders three deep, with a script, a name past 100 bytes, odd names, a private
// folder and a link; every entry an hour old.
Expected make_tree(const fs::path& root) {
  Expected e;
  e.time = static_cast<std::int64_t>(::time(nullptr)) - kHourAgo;
  const std::string deep = std::string(70, 'd') + "/" + std::string(70, 'e');
  for (int i = 0; i < 150; ++i) {
    std::string rel = fmt::format("d{}/s{}/f{:03}.txt", i % 3, i % 7, i);
    if (i == 0) rel = deep + "/far.txt";
    if (i == 1) rel = "-dash and space.txt";
    if (i == 2) rel = "run.sh";
    const unsigned mode = i == 2 ? 0755u : (i % 5 == 0 ? 0600u : 0644u);
    const std::string content = i == 2 ? "#!/bin/sh\necho hi\n" : std::string(static_cast<std::size_t>(i * 97 % 5000), static_cast<char>('a' + i % 26));
    e.files[rel] = {content, mode};
  }
  e.links["d0/link"] = "../run.sh";
  for (const auto& [rel, file] : e.files) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << file.first;
    fs::permissions(root / rel, static_cast<fs::perms>(file.second));
  }
  fs::create_symlink(e.links["d0/link"], root / "d0/link");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) e.dirs[fs::relative(entry.path(), root).string()] = 0755;
  }
  e.dirs["."] = 0750;
  e.dirs["d1"] = 0700;
  for (const auto& [rel, mode] : e.dirs) fs::permissions(root / rel, static_cast<fs::perms>(mode));
  for (const auto& entry : fs::recursive_directory_iterator(root)) set_time(entry.path(), e.time);
  set_time(root, e.time);
  return e;
}

void expect_tree(const fs::path& root, const Expected& e) {
  struct stat st{};
  for (const auto& [rel, file] : e.files) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(::lstat((root / rel).c_str(), &st), 0);
    EXPECT_EQ(test::read_file(root / rel), file.first);
    EXPECT_EQ(st.st_mode & 07777, file.second);
    EXPECT_EQ(st.st_mtime, e.time);
  }
  for (const auto& [rel, mode] : e.dirs) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(::lstat((root / rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_mtime, e.time);
  }
  for (const auto& [rel, text] : e.links) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(fs::read_symlink(root / rel).string(), text);
  }
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, e.files.size() + e.dirs.size() - 1 + e.links.size());
}

struct Streamed {
  bool chosen = false;
  Result<TreeStreamOutcome> outcome = fail(ErrorCode::Daemon, "not run");
  std::vector<std::string> rel_paths;  // of the plan's files, in its order
};

// Plans `from` -> `to` (one of them on the host) and sends it as one archive when the plan goes
// that way.
Streamed stream_tree(test::EngineHome& home, bool up, const fs::path& from, const fs::path& to) {
  return test::run_io<Streamed>([&](asio::io_context&) -> asio::awaitable<Streamed> {
    Streamed s;
    auto acquiring = home.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) {
      s.outcome = fail(conn.error());
      co_return s;
    }
    auto opening = open_remote_side("web", *conn, up);
    auto side = co_await std::move(opening);
    if (!side) {
      s.outcome = fail(side.error());
      co_return s;
    }
    const Side host = side->get();
    const Side source_side = up ? nullptr : host;
    const Side dest_side = up ? host : nullptr;
    auto statting = stat_path(source_side, from.string());
    auto source_meta = co_await std::move(statting);
    auto lstatting = lstat_path(dest_side, to.string());
    auto dest_meta = co_await std::move(lstatting);
    CopyOptions options;
    options.links = true;
    CopyPlan plan;
    if (source_meta && dest_meta) {
      auto walking = walk_tree(source_side, from.string(), dest_side, to.string(), *source_meta, *dest_meta, options, plan);
      co_await std::move(walking);
    }
    for (const auto& file : plan.files) s.rel_paths.push_back(file.rel_path);
    s.chosen = goes_as_tree_stream(plan, dest_side, 1, 1, std::nullopt);
    if (s.chosen) {
      auto sending = send_tree_stream(dest_side, plan, nullptr);
      s.outcome = co_await std::move(sending);
    }
    co_await host->sftp->close();
    if (host->rename_channel) co_await host->rename_channel->close();
    home.engine->pool->close_all();
    co_return s;
  });
}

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
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("." + std::string(c.to) + ".pelk-part"))));
  }
}

TEST_F(TreeStream, AStagingNamePlantedAsALinkIsRemovedNeverWrittenThrough) {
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

// A file that cannot be written here whole (a full disk) is never left cut short under its name:
// nothing of the tree is kept, and the file-by-file path takes the copy.
TEST_F(TreeStream, AFileThatCannotBeWrittenHereLeavesTheCopyToTheFileByFilePath) {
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
  ASSERT_TRUE(s.outcome) << s.outcome.error().message;
  EXPECT_FALSE(s.outcome->sent);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("down"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path(".down.pelk-part"))));
}

class HostsWithOddTar : public test::RestrictedPathTest {
 protected:
  test::TempDir dir_{"pelk-odd-tar"};
};

// What a host's tar does decides only how the tree travels: without one, or when it fails (a file
// it could not read), nothing is made and the file-by-file path takes the copy; an archive that is
// not what was asked for is refused and nothing from it is kept.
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
    bool refused;  // an error, not the file-by-file path
  };
  const std::string fails_after = fmt::format("#!/bin/sh\n{} \"$@\"\nexit 2\n", real_tar.string());
  const std::string other_entries = fmt::format("#!/bin/sh\nexec {} -c -f - ./d0\n", real_tar.string());
  const Case cases[] = {
      {"no tar, up", "", true, false},
      {"no tar, down", "", false, false},
      {"tar fails, up", fails_after, true, false},
      {"tar fails, down", fails_after, false, false},
      {"entries not asked for, down", other_entries, false, true},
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
    if (c.refused) {
      ASSERT_FALSE(s.outcome);
      EXPECT_NE(s.outcome.error().message.find("not asked for"), std::string::npos) << s.outcome.error().message;
    } else {
      ASSERT_TRUE(s.outcome) << s.outcome.error().message;
      EXPECT_FALSE(s.outcome->sent);
    }
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(fs::symlink_status(to.parent_path() / ("." + to.filename().string() + ".pelk-part"))));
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
      {"a link stands at the target", [](CopyPlan& p) { p.dirs[0].replaces_link = true; }, true, 1, std::nullopt, false},
      {"few files", [](CopyPlan& p) { p.files.resize(kTreeStreamMinFiles - 1); }, true, 1, std::nullopt, false},
      {"a file large enough to resume", [](CopyPlan& p) { p.files[7].size = kResumeMinSize; }, true, 1, std::nullopt, false},
      {"a file replaced", [](CopyPlan& p) { p.files[3].decision = Decision::Replace; }, true, 1, std::nullopt, false},
      {"a file's bits unknown", [](CopyPlan& p) { p.files[3].mode.reset(); }, true, 1, std::nullopt, false},
      {"a name with a line break", [](CopyPlan& p) {
         p.files[3].rel_path = "sub/a\nb";
         p.files[3].source_path = "/src/sub/a\nb";
       }, false, 1, std::nullopt, false},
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

}  // namespace
}  // namespace pelk::transfer
