// A copy that meets a full disk says so and names the file by its final path, on every road: one
// file up or down (new, or over a file that stays as it was), a tree updated file by file, a fresh
// tree sent as one archive, and one the file-by-file road builds in its staging folder after the
// archive was handed over. No partial file or staging name shows in the error, nothing new stands
// under a final name (no link either), and nothing partial stays behind. OpenSSH's server answers
// a full disk with a bare "Failure": the error then tells the space left there. Against a real sshd
// on this machine, so a host's paths are paths here too.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "engine/server_engine.h"
#include "engine/transfer/tree_stream_fixture.h"
#include "support/small_disk.h"

namespace pelk::transfer {
namespace {

using namespace test_tree;

class FullDiskCopy : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  test::TempDir dir_{"pelk-full-disk"};
};

// Where a host's full disk shows: OpenSSH's bare "Failure" with the space left, or the system's
// own words.
void expect_says_full(const Error& error, bool up) {
  if (up) {
    EXPECT_NE(error.message.find(": Failure ("), std::string::npos) << error.message;
    EXPECT_NE(error.message.find(" bytes free on its file system)"), std::string::npos) << error.message;
  } else {
    EXPECT_NE(error.message.find("No space left on device"), std::string::npos) << error.message;
  }
}

// Every entry below `folder` whose name holds the partial suffix.
std::vector<std::string> partial_names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".pelk-part") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

TEST_F(FullDiskCopy, OneFileNamesItsFinalPathAndLeavesNothingPartial) {
  test::SmallDisk disk(1u << 20);
  PELK_SKIP_UNLESS_MOUNTED(disk);
  // Three times what the disk holds, so the disk fills partway through the file.
  const std::string big(3u << 20, 'b');
  std::ofstream(path("big.bin"), std::ios::binary) << big;
  test::EngineHome home;
  auto sshd = test::Sshd::start();
  ASSERT_TRUE(test::save_server_hosts(home.dir, *sshd, {"web"}));

  struct Case {
    const char* name;
    bool up;
    bool existing;
  };
  const Case cases[] = {
      {"up, new", true, false},
      {"up, over a file", true, true},
      {"down, new", false, false},
      {"down, over a file", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = disk.path() / fmt::format("f-{}{}", c.up ? "up" : "down", c.existing ? "-old" : "");
    if (c.existing) std::ofstream(to) << "old content\n";
    req::Copy copy;
    copy.srcs = {{c.up ? std::nullopt : std::optional<std::string>("web"), path("big.bin").string()}};
    copy.dst = {c.up ? std::optional<std::string>("web") : std::nullopt, to.string()};
    const Result<JsonValue> r = copy_through_engine(home, copy);

    ASSERT_FALSE(r) << json_to_compact_text(*r);
    const std::string named = fmt::format("write {}{}: ", c.up ? "web:" : "", to.string());
    EXPECT_TRUE(r.error().message.starts_with(named)) << r.error().message;
    EXPECT_EQ(r.error().message.find(".pelk-part"), std::string::npos) << r.error().message;
    expect_says_full(r.error(), c.up);
    if (c.existing) {
      EXPECT_EQ(test::read_file(to), "old content\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
    EXPECT_EQ(partial_names(disk.path()), std::vector<std::string>{});
  }
}

TEST_F(FullDiskCopy, ATreeNamesTheFinalPathOnEveryRoad) {
  // More than the small disk holds, in files of 64 KiB: the disk fills partway through the tree.
  test::SmallDisk disk(2u << 20);
  PELK_SKIP_UNLESS_MOUNTED(disk);
  make_tree(path("src"));
  for (int i = 0; i < 60; ++i) {
    std::ofstream(path("src") / fmt::format("d2/bulk{:02}.bin", i), std::ios::binary)
        << std::string(64u << 10, static_cast<char>('A' + i % 26));
  }
  // A host tar that takes no archive: the tree is handed to the file-by-file road, which builds it in
  // its staging folder.
  const fs::path no_tar = path("no-tar");
  write_tool(no_tar, "tar", "#!/bin/sh\necho 'tar: this tar takes no archives' >&2\nexit 2\n");
  const fs::path real_tar = path("real-tar");
  fs::create_directories(real_tar);

  enum class Road { Update, Stream, Staged };
  struct Case {
    const char* name;
    bool up;
    Road road;
  };
  const Case cases[] = {
      {"update, up", true, Road::Update},     {"update, down", false, Road::Update},
      {"one archive, up", true, Road::Stream}, {"one archive, down", false, Road::Stream},
      {"staged, up", true, Road::Staged},     {"staged, down", false, Road::Staged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineHome home;
    auto sshd = start_with_tools_first(c.road == Road::Staged ? no_tar : real_tar, home);
    const fs::path to = disk.path() / fmt::format("t{}", n++);
    // An update: the tree stands there already (one file of it, older), so every file goes on its own.
    if (c.road == Road::Update) {
      fs::create_directories(to / "d2");
      std::ofstream(to / "run.sh") << "old\n";
    }
    req::Copy copy;
    // An update takes the folder's contents into the one standing there; a fresh tree is the folder.
    const std::string from = path("src").string() + (c.road == Road::Update ? "/." : "");
    copy.srcs = {{c.up ? std::nullopt : std::optional<std::string>("web"), from}};
    copy.dst = {c.up ? std::optional<std::string>("web") : std::nullopt, to.string()};
    copy.opts.links = true;
    const Result<JsonValue> r = copy_through_engine(home, copy);

    ASSERT_FALSE(r) << json_to_compact_text(*r);
    const std::string& message = r.error().message;
    // The file or the tree by its final name, never the partial or staging one.
    EXPECT_NE(message.find((c.up ? "web:" : "") + to.string()), std::string::npos) << message;
    EXPECT_EQ(message.find(".pelk-part"), std::string::npos) << message;
    if (c.road == Road::Stream) {
      EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    } else {
      EXPECT_TRUE(message.starts_with(fmt::format("write {}{}/", c.up ? "web:" : "", to.string()))) << message;
      expect_says_full(r.error(), c.up);
    }
    if (c.road == Road::Update) {
      // Each file is the old one or the whole new one.
      const std::string now = test::read_file(to / "run.sh");
      EXPECT_TRUE(now == "old\n" || now == "#!/bin/sh\necho hi\n") << now;
      // A file that failed ends the copy before its links are made: the rerun makes them.
      EXPECT_FALSE(fs::exists(fs::symlink_status(to / "d0" / "link")));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
    EXPECT_EQ(partial_names(disk.path()), std::vector<std::string>{});
    // What this case left takes no room from the next.
    fs::remove_all(to);
  }
}

}  // namespace
}  // namespace pelk::transfer
