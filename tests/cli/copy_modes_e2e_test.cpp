// What a copy made again does to the bits of what it finds, on every road a login that needs no
// sudo takes: up, down, within the host and from host to host, the first copy of a small tree file
// by file and of a large one as one stream (or by the host's tar within the host), the copy again
// always file by file, with and without --mode.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/mode_change_table.h"
#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

TEST(CopyModes, ReplacedAndUnchangedEntriesKeepTheirBitsAndNewOnesTakeTheSources) {
  TempDir local("pelk-modes-local");
  TempDir remote("pelk-modes-remote");
  RemotePelk p;
  p.add_host("other");
  enum class Road { Up, Down, Within, HostToHost };
  struct Case {
    const char* name;
    Road road;
    bool bulk;
    bool with_mode;  // the copy made again gives --mode 640
  };
  const Case cases[] = {
      {"up, file by file", Road::Up, false, false},
      {"up, first as one stream", Road::Up, true, false},
      {"up, again with --mode", Road::Up, false, true},
      {"down, file by file", Road::Down, false, false},
      {"down, first as one stream", Road::Down, true, false},
      {"down, again with --mode", Road::Down, false, true},
      {"within the host", Road::Within, false, false},
      {"within the host, many files", Road::Within, true, false},
      {"within the host, again with --mode", Road::Within, false, true},
      {"host to host", Road::HostToHost, false, false},
      {"host to host, again with --mode", Road::HostToHost, false, true},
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
    const std::vector<std::string> again =
        c.with_mode ? std::vector<std::string>{"--mode", "640"} : std::vector<std::string>{};
    mode_change::expect_bits_kept(src, to, ref, c.bulk, again, c.with_mode ? std::optional<unsigned>(0640) : std::nullopt,
                                  [&](const std::vector<std::string>& options) {
                                    std::vector<std::string> args = {"--json", "cp"};
                                    args.insert(args.end(), options.begin(), options.end());
                                    args.insert(args.end(), {from, dest});
                                    return p.run(args);
                                  });
  }
}

}  // namespace
}  // namespace pelk::test
