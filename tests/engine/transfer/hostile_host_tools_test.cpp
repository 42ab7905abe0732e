// Hosts whose tar or find misbehave (silent, endless, never reading) against a real sshd whose
// sessions find the test's scripts first on their PATH: a copy's fast tree paths never hang on
// them and never leave anything under the final name. A silent host ends the copy with TIMEOUT
// naming the host and the path after the stall time, a cancel ends it at once, a stream a tar does
// not write goes file by file with a warning, and a listing that never comes leaves the walk to
// SFTP.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/tar_format.h"
#include "engine/transfer/tree_stream_fixture.h"
#include "support/wait.h"

namespace pelk::transfer {
namespace {

using namespace test_tree;

class HostileHostTools : public test::RestrictedPathTest {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  // A script that waits until the test lets it go (STOP), having said it started (STARTED).
  std::string wait_for_stop(const std::string& before = "") const {
    return fmt::format("#!/bin/sh\n{}touch {}\nwhile [ ! -e {} ]; do sleep 0.05; done\n", before,
                       path("STARTED").string(), path("STOP").string());
  }
  test::TempDir dir_{"pelk-hostile"};
};

TEST_F(HostileHostTools, NoSilentOrEndlessToolHoldsTheCopyOrLeavesAnything) {
  std::string header;
  append_tar_header(header, TarEntry{"./x", TarKind::File, 0644u, 0, 1000, {}});
  std::ofstream(path("header"), std::ios::binary) << header;
  std::string global;
  append_tar_header(global, TarEntry{"pax_global_header", static_cast<TarKind>('g'), 0644u, 0, 0, {}});
  std::ofstream(path("global"), std::ios::binary) << global;

  enum class Ends { Whole, Timeout, Cancelled, FileByFile };
  struct Case {
    const char* name;
    const char* tool;
    std::string script;
    bool up;
    Ends ends;
  };
  const Case cases[] = {
      {"tar silent after one header, down", "tar", wait_for_stop("cat " + path("header").string() + "\n"), false,
       Ends::Timeout},
      {"tar that never reads, up", "tar", wait_for_stop(), true, Ends::Timeout},
      {"tar silent, down, the copy cancelled", "tar", wait_for_stop(), false, Ends::Cancelled},
      {"tar that never reads, up, the copy cancelled", "tar", wait_for_stop(), true, Ends::Cancelled},
      {"tar writing global headers without end, down", "tar",
       fmt::format("#!/bin/sh\nwhile cat {}; do :; done\n", path("global").string()), false, Ends::FileByFile},
      {"find silent, down", "find", wait_for_stop(), false, Ends::Whole},
  };
  Expected e = make_tree(path("src"));
  // More than the channel's windows hold, so that a host that stops reading stops the sender.
  for (int i = 0; i < 6; ++i) {
    const std::string rel = fmt::format("d2/big{}.bin", i);
    std::ofstream(path("src") / rel, std::ios::binary) << std::string(1 << 20, static_cast<char>('A' + i));
    fs::permissions(path("src") / rel, static_cast<fs::perms>(0644));
    e.files[rel] = {std::string(1 << 20, static_cast<char>('A' + i)), 0644};
  }
  for (const auto& entry : fs::recursive_directory_iterator(path("src"))) set_time(entry.path(), e.time);
  set_time(path("src"), e.time);

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("STARTED"));
    fs::remove(path("STOP"));
    const fs::path bin = path(fmt::format("bin{}", n++));
    ASSERT_TRUE(link_tools(bin, {"sh", "rm", "mkdir", "mv", "rmdir", "cat", "sleep", "touch", "tar", "find"}).empty());
    fs::remove(bin / c.tool);
    std::ofstream(bin / c.tool) << c.script;
    fs::permissions(bin / c.tool, fs::perms::owner_all);
    test::EngineHome home;
    auto sshd = start_with_path(bin, home);
    const fs::path to = path(fmt::format("to{}", n));
    const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".pelk-part");
    StreamOptions how;
    how.stall = std::chrono::seconds(2);
    std::thread canceller;
    if (c.ends == Ends::Cancelled) {
      how.stall = std::chrono::minutes(10);
      how.control = std::make_shared<OperationShared>();
      canceller = std::thread([&, control = how.control] {
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(path("STARTED")); }));
        control->cancel.set(true);
      });
    }
    const Streamed s = stream_tree(home, c.up, path("src"), to, how);
    if (canceller.joinable()) canceller.join();
    std::ofstream(path("STOP")) << "";
    ASSERT_TRUE(s.chosen);
    switch (c.ends) {
      case Ends::Whole:
        ASSERT_TRUE(s.outcome) << s.outcome.error().message;
        EXPECT_TRUE(s.outcome->sent);
        expect_tree(to, e);
        break;
      case Ends::Timeout: {
        ASSERT_FALSE(s.outcome);
        EXPECT_EQ(s.outcome.error().code, ErrorCode::Timeout) << s.outcome.error().message;
        const std::string named = fmt::format("web:{}", c.up ? to.string() : path("src").string());
        EXPECT_NE(s.outcome.error().message.find(named), std::string::npos) << s.outcome.error().message;
        break;
      }
      case Ends::Cancelled:
        ASSERT_FALSE(s.outcome);
        EXPECT_EQ(s.outcome.error().message, copy_cancelled_error(0).message);
        break;
      case Ends::FileByFile:
        ASSERT_TRUE(s.outcome) << s.outcome.error().message;
        EXPECT_FALSE(s.outcome->sent);
        EXPECT_NE(s.outcome->warning.find("could not be read"), std::string::npos) << s.outcome->warning;
        break;
    }
    if (c.ends != Ends::Whole) {
      // A host let go removes what it unpacked; nothing ever stands under the final name.
      EXPECT_TRUE(test::wait_until([&] { return !fs::exists(fs::symlink_status(staging)); }));
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
  }
}

}  // namespace
}  // namespace pelk::transfer
