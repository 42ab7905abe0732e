// Hosts whose tar or find misbehave (silent, endless, never reading) against a real sshd whose
// sessions find the test's scripts first on their PATH: a copy's fast tree paths never hang on
// them and never leave anything under the final name. A host silent once its shell started the
// stream ends the copy with TIMEOUT naming the host and the path after the stall time, a cancel
// ends it at once, a stream a tar does not write goes file by file with a warning, and a listing
// that never comes leaves the walk to SFTP. An archive holding what was not asked for (a name out of the tree, a device, a hard link, a
// size past any file's) is never unpacked: the tree goes file by file, built where its final name
// is not seen until it is whole, and the result says why.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "core/text/shell_quote.h"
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
                       shell_quote(path("STARTED").string()), shell_quote(path("STOP").string()));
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
      {"tar silent after one header, down", "tar",
       wait_for_stop("cat " + shell_quote(path("header").string()) + "\n"), false, Ends::Timeout},
      {"tar silent from its start, down", "tar", wait_for_stop(), false, Ends::Timeout},
      {"tar that never reads, up", "tar", wait_for_stop(), true, Ends::Timeout},
      {"tar silent, down, the copy cancelled", "tar", wait_for_stop(), false, Ends::Cancelled},
      {"tar that never reads, up, the copy cancelled", "tar", wait_for_stop(), true, Ends::Cancelled},
      {"tar writing global headers without end, down", "tar",
       fmt::format("#!/bin/sh\nwhile cat {}; do :; done\n", shell_quote(path("global").string())), false, Ends::FileByFile},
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
      EXPECT_TRUE(test::wait_until([&] { return !fs::exists(fs::symlink_status(staging_of(to))); }));
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
  }
}

// A header of `kind` as a host's tar would write it; `size` overrides the size field with GNU's
// base-256 form, which holds values past the octal field's reach.
std::string raw_header(const std::string& name, char kind, std::uint64_t size, const std::string& link = "",
                       bool base256 = false) {
  std::string out;
  append_tar_header(out, TarEntry{name, TarKind::File, 0644u, 0, base256 ? 0 : size, link});
  std::string block = out.substr(out.size() - kTarBlock);
  out.resize(out.size() - kTarBlock);
  block[156] = kind;
  if (base256) {
    std::string field(12, '\0');
    field[0] = static_cast<char>(0x80);
    for (int k = 11; k >= 1; --k, size >>= 8) field[static_cast<std::size_t>(k)] = static_cast<char>(size & 0xff);
    block.replace(124, 12, field);
  }
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char ch : block) sum += ch;
  const std::string check = fmt::format("{:06o}", sum);
  block.replace(148, 6, check);
  block[154] = '\0';
  return out + block;
}

std::string with_data(std::string header, const std::string& data) {
  header += data;
  header.append(tar_padding(data.size()), '\0');
  return header;
}

// What a host's tar sends, or does, that the stream will not take: the tree arrives whole all the
// same, by the file-by-file road, and a warning names the host's path and the cause.
TEST_F(HostileHostTools, AnArchiveNotAskedForGoesFileByFileWholeWithAWarning) {
  const std::string pax_path = "31 path=../../outside/evil.txt\n";
  struct Case {
    const char* name;
    std::string archive;  // what the host's `tar -c` sends; empty: a `tar -x` that refuses the archive
    bool up;
  };
  const Case cases[] = {
      {"a name above the tree, down", with_data(raw_header("../outside.txt", '0', 5), "evil\n"), false},
      {"an absolute name, down", with_data(raw_header("/tmp/pelk-evil.txt", '0', 5), "evil\n"), false},
      {"a device, down", raw_header("./d0/null", '3', 0), false},
      {"a hard link out of the tree, down", raw_header("./d0/passwd", '1', 0, "/etc/passwd"), false},
      {"a pax path out of the tree, down",
       with_data(raw_header("./PaxHeaders/x", 'x', pax_path.size()), pax_path) +
           with_data(raw_header("./run.sh", '0', 5), "evil\n"),
       false},
      {"a size of 2^40 bytes, down", raw_header("./run.sh", '0', std::uint64_t{1} << 40, "", true), false},
      {"a tar that refuses the archive, up", "", true},
  };
  const Expected e = make_tree(path("src"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = path(fmt::format("bin{}", n));
    if (c.archive.empty()) {
      write_tool(bin, "tar",
                 "#!/bin/sh\ncat >/dev/null\necho 'tar: This does not look like a tar archive' >&2\nexit 2\n");
    } else {
      const fs::path archive = path(fmt::format("archive{}", n));
      std::string bytes = c.archive;
      append_tar_end(bytes);
      std::ofstream(archive, std::ios::binary) << bytes;
      write_tool(bin, "tar", fmt::format("#!/bin/sh\ncat {}\n", shell_quote(archive.string())));
    }
    test::EngineHome home;
    auto sshd = start_with_tools_first(bin, home);
    const fs::path to = path(fmt::format("to{}", n++));
    req::Copy copy;
    copy.srcs = {{c.up ? std::nullopt : std::optional<std::string>("web"), path("src").string()}};
    copy.dst = {c.up ? std::optional<std::string>("web") : std::nullopt, to.string()};
    copy.opts.links = true;
    const Result<JsonValue> r = copy_through_engine(home, copy);

    ASSERT_TRUE(r) << r.error().message;
    expect_tree(to, e);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_of(to))));
    const JsonValue warnings = r->value("warnings", JsonValue::array());
    ASSERT_EQ(warnings.size(), 1u) << json_to_compact_text(*r);
    const std::string warning = warnings[0].get<std::string>();
    EXPECT_NE(warning.find("web:" + (c.up ? to : path("src")).string()), std::string::npos) << warning;
    EXPECT_NE(warning.find("file by file"), std::string::npos) << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
  }
  // Nothing of the archives landed anywhere but in the trees.
  EXPECT_FALSE(fs::exists(path("outside.txt")));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside"));
  EXPECT_FALSE(fs::exists("/tmp/pelk-evil.txt"));
}

}  // namespace
}  // namespace pelk::transfer
