// A change of bits alone at the source is carried by the next copy as rsync -a carries it, on every
// road a login that needs no sudo takes: up, down, within the host and from host to host, the first
// copy of a small tree file by file and of a large one as one stream (or by the host's tar within
// the host), the copy again always file by file.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/mode_change_table.h"
#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

TEST(CopyModes, AChangeOfBitsAloneIsCarriedAsRsyncCarriesIt) {
  if (!has_rsync()) GTEST_SKIP() << "needs rsync";
  TempDir local("pelk-modes-local");
  TempDir remote("pelk-modes-remote");
  RemotePelk p;
  p.add_host("other");
  enum class Road { Up, Down, Within, HostToHost };
  struct Case {
    const char* name;
    Road road;
    bool bulk;
  };
  const Case cases[] = {
      {"up, file by file", Road::Up, false},
      {"up, first as one stream", Road::Up, true},
      {"down, file by file", Road::Down, false},
      {"down, first as one stream", Road::Down, true},
      {"within the host", Road::Within, false},
      {"within the host, many files", Road::Within, true},
      {"host to host", Road::HostToHost, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = fmt::format("r{}", n++);
    const fs::path src = (c.road == Road::Up ? local.path() : remote.path()) / row / "src";
    const fs::path to = (c.road == Road::Down ? local.path() : remote.path()) / row / "dst";
    const fs::path ref = local.path() / row / "rsync";
    const std::string from = (c.road == Road::Up ? "" : "web:") + src.string() + "/.";
    const std::string dest =
        (c.road == Road::Down ? "" : c.road == Road::HostToHost ? "other:" : "web:") + to.string();
    mode_change::expect_like_rsync(src, to, ref, c.bulk, [&] { return p.run({"--json", "cp", from, dest}); });
  }
}

}  // namespace
}  // namespace pelk::test
