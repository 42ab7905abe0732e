// A fresh tree appears whole or not at all, whichever road copies it, up and down, against a real
// sshd (on this machine, so a host's paths are paths here too): a destination that fills up fails
// the copy at once with its reason, and a source file that vanishes while the tree travels leaves
// the copy to the file-by-file road, which builds the tree in the staging folder and names the
// file it could not read. Nothing ever stands under the final name of a copy that failed, and no
// staging folder stays behind.
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "engine/server_engine.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/tree_stream_fixture.h"
#include "support/small_disk.h"

namespace pelk::transfer {
namespace {

using namespace test_tree;

class FreshTreeWholeOrNothing : public test::RestrictedPathTest {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  test::TempDir dir_{"pelk-fresh-tree"};
};

TEST_F(FreshTreeWholeOrNothing, AStreamStoppedByTheDestinationOrAVanishedFileLeavesNothingUnderTheFinalName) {
  // More than the small disk holds, in files of 64 KiB: the disk fills partway through the tree.
  test::SmallDisk disk(2u << 20);
  PELK_SKIP_UNLESS_MOUNTED(disk);
  const AccountLogin account;
  // The tree again for a login that is not root, in a folder of its own and with a folder of 0555
  // that arrives before the trouble: what the host made of it is removed all the same.
  const fs::path mine = path("mine");
  Expected tree;
  for (const fs::path& src : {path("src"), mine / "src"}) {
    tree = make_tree(src);
    for (int i = 0; i < 60; ++i) {
      std::ofstream(src / fmt::format("d2/bulk{:02}.bin", i), std::ios::binary)
          << std::string(64u << 10, static_cast<char>('A' + i % 26));
    }
  }
  add_read_only_folder(mine / "src", tree);
  if (account.available()) {
    ::chmod(dir_.path().c_str(), 0711);  // the account passes through to its own folder and tools
    account.give(mine);
    account.give(disk.path());
  }

  enum class Trouble { NoSpace, Vanished };
  struct Case {
    const char* name;
    bool up;
    Trouble trouble;
    bool as_account;  // the host's login is not root
  };
  const Case cases[] = {
      {"no space, up", true, Trouble::NoSpace, false},
      {"no space, down", false, Trouble::NoSpace, false},
      {"a file vanished, up", true, Trouble::Vanished, false},
      {"a file vanished, down", false, Trouble::Vanished, false},
      {"no space, up, as a login that is not root", true, Trouble::NoSpace, true},
      {"a file vanished, up, as a login that is not root", true, Trouble::Vanished, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_account && !account.available()) continue;  // the account needs root to be made
    const fs::path src = c.as_account ? mine / "src" : path("src");
    const fs::path victim = src / "d1/s1/victim.txt";
    if (!fs::exists(victim)) std::ofstream(victim) << "here when listed, gone when read\n";
    if (c.as_account) account.give(victim);
    const fs::path bin = path(fmt::format("bin{}", n));
    fs::create_directories(bin);
    // The file goes after the listing and before any byte is read: down at the start of the host's
    // `tar -c`; up when the host makes the staging folder, before it asks for the archive.
    if (c.trouble == Trouble::Vanished) {
      const std::string tool = c.up ? "mkdir" : "tar";
      write_tool(bin, tool, fmt::format("#!/bin/sh\nrm -f '{}'\nexec '{}' \"$@\"\n", victim.string(),
                                        system_tool(tool).string()));
      ::chmod(bin.c_str(), 0755);
      ::chmod((bin / tool).c_str(), 0755);
    }
    test::EngineHome home;
    auto sshd = start_with_tools_first(bin, home, account.server_config());
    account.let_in(*sshd, home);
    const std::string host = c.as_account ? "box" : "web";
    const fs::path to = (c.trouble == Trouble::NoSpace ? disk.path() : (c.as_account ? mine : dir_.path())) /
                        fmt::format("t{}", n++);
    // What a run cut off left for the name goes too, whatever bits its folders took.
    std::optional<fs::path> left;
    if (c.as_account) {
      left = leave_over_run_staging(to, RunMark().text());
      account.give(*left);
    }
    req::Copy copy;
    copy.srcs = {{c.up ? std::nullopt : std::optional<std::string>(host), src.string()}};
    copy.dst = {c.up ? std::optional<std::string>(host) : std::nullopt, to.string()};
    copy.opts.links = true;
    const Result<JsonValue> r = copy_through_engine(home, copy);

    ASSERT_FALSE(r) << json_to_compact_text(*r);
    if (c.trouble == Trouble::NoSpace) {
      // The reason, naming where: the file-by-file road would meet the same full disk.
      EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find((c.up ? host + ":" : "") + to.string()), std::string::npos) << r.error().message;
    } else {
      // As the file-by-file road names a source gone since it was listed.
      EXPECT_EQ(r.error().code, ErrorCode::NotFound) << r.error().message;
      EXPECT_NE(r.error().message.find(victim.string()), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_of(to)))) << staging_of(to);
    if (left) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(*left)));
    }
  }
}

}  // namespace
}  // namespace pelk::transfer
