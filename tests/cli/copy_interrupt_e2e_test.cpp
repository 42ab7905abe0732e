// A fresh tree copied as one stream and cut off partway (its client killed, or its daemon killed as
// a crash would) never stands half-made under its final name, up, down or within the host: the host
// renames the tree only once the archive's end mark arrived, here the staging folder is renamed only
// once whole, and a copy within the host is renamed only by the copy that ran it, once whole. What
// was unpacked goes, and the next copy sends the whole tree. The host's tar is held at a gate
// halfway through the archive until the cut is made, so the cut lands partway on any machine.
// A copy that goes file by file and is cut the same way leaves its partial files to the next copy,
// which removes them; there the host's SFTP server goes silent on cue to hold the copy partway.
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"
#include "support/sftp_stall.h"
#include "support/tar_gate.h"

namespace pelk::test {
namespace {

// The files below `dir`, at any depth (nothing when it is not there).
std::size_t files_below(const fs::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) ++count;
  }
  return count;
}

// The staging folder of the copy to `to` (each run's has a name of its own, ".NAME~RUN.pelk-part"),
// or a path where none is.
fs::path staging_of(const fs::path& to) {
  const std::string start = "." + to.filename().string() + "~";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(to.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(start) && name.ends_with(".pelk-part")) return entry.path();
  }
  return to.parent_path() / ("." + to.filename().string() + ".pelk-part");
}

TEST(CopyInterrupted, ATreeCutOffPartwayNeverStandsUnderItsFinalName) {
  TempDir local("pelk-cut-local");
  TempDir remote("pelk-cut-remote");
  // Two folders of files; half of them (a header and the bytes of each) pass the host's tar before
  // the gate holds the rest.
  constexpr int kFiles = 2000;
  const std::string block(16 << 10, 'x');
  TarGate gate(kFiles / 2 * (512 + block.size()));
  if (!gate.available()) GTEST_SKIP() << "no tar or bash on this machine";
  RemotePelk p("", SshdOptions{.extra_config = {gate.path_line()}});
  // A copy held at the gate waits for the test, never for its stall limit.
  const std::map<std::string, std::string> env{{"PELK_COPY_STALL_SECS", "3600"}};
  for (const fs::path& root : {local.path() / "src", remote.path() / "src"}) {
    for (int i = 0; i < kFiles; ++i) write_all(root / fmt::format("d{}/f{:04}.bin", i % 2, i), block);
  }
  struct Case {
    const char* name;
    bool up;
    bool kill_daemon;    // else the client
    std::size_t unpacked;  // files in the staging folder when it is killed
    bool within = false;   // from the host to another place on it
  };
  const Case cases[] = {
      {"up, client killed at the start", true, false, 1},
      {"up, client killed partway", true, false, kFiles / 4},
      {"up, daemon killed partway", true, true, kFiles / 4},
      {"down, client killed at the start", false, false, 1},
      {"down, client killed partway", false, false, kFiles / 4},
      {"down, daemon killed partway", false, true, kFiles / 4},
      {"within, client killed partway", false, false, kFiles / 4, true},
      {"within, daemon killed partway", false, true, kFiles / 4, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("t{}", n++);
    const fs::path from = (c.up ? local.path() : remote.path()) / "src";
    const fs::path to = (c.up || c.within ? remote.path() : local.path()) / name;
    std::vector<std::string> args = {c.up ? "upload" : "download", "web", from.string(), to.string()};
    if (c.within) args = {"cp", "web:" + from.string(), "web:" + to.string()};
    gate.shut();
    ProcessResult cut;
    {
      Background client(p, args, env);
      pid_t pelk = 0;
      ASSERT_TRUE(wait_until([&] { return (pelk = find_client(to.string())) > 0 || client.finished; }));
      // A copy that ended before it could be cut off proves nothing: the gate holds half the tree
      // back, so this does not happen, and it fails the case.
      ASSERT_TRUE(wait_until([&] { return files_below(staging_of(to)) >= c.unpacked || client.finished; }));
      ASSERT_FALSE(client.finished) << client.result.out << client.result.err;
      if (c.kill_daemon) {
        p.kill_daemon();
      } else {
        ::kill(pelk, SIGKILL);
      }
      cut = client.wait();
    }
    // The client of a daemon killed hears that the request it sent came to nothing it knows of,
    // and does not send it again.
    if (c.kill_daemon) {
      EXPECT_EQ(cut.exit_code, 125) << cut.out << cut.err;
      EXPECT_NE(cut.err.find("daemon closed the connection without replying"), std::string::npos) << cut.err;
    }
    // The gate opens once nothing but the rest of a stream cut short can travel: the daemon is gone,
    // or it saw its client go and ended the copy.
    if (!c.kill_daemon) {
      EXPECT_TRUE(wait_until([&] { return requests_in_flight(p, env) == 0; }));
    }
    gate.open();
    // What was unpacked goes (here a daemon killed leaves it to the next copy, which removes it
    // once it sees its owner gone; a copy within the host finds its answer without a reader and
    // removes it); the final name never appears.
    if (c.up || c.within || !c.kill_daemon) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::symlink_status(staging_of(to))); }));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    // The cut-off copy holds nothing of the next one's.
    std::vector<std::string> again_args = {"--json"};
    again_args.insert(again_args.end(), args.begin(), args.end());
    auto again = p.run(again_args, {}, env);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(Json::parse(again.out)["files"], kFiles);
    EXPECT_EQ(files_below(to), static_cast<std::size_t>(kFiles));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_of(to))));
  }
}

// The partial names below `dir`, at any depth: ".NAME~RUN.pelk-part" of one run when `of_runs`,
// else any name with the suffix.
std::vector<std::string> partial_names(const fs::path& dir, bool of_runs) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".pelk-part") && (!of_runs || name.find('~') != std::string::npos)) {
      names.push_back(it->path().string());
    }
  }
  return names;
}

// A copy that goes file by file, cut off by a daemon killed while files are in flight (the host's
// SFTP server holds the copy once some of them were written), leaves the partial files of its run;
// the next copy, up or down, of a tree or of one file, removes them all.
TEST(CopyInterrupted, ACopyCutFileByFileLeavesNoPartialFileOnceCopiedAgain) {
  StallingSftp stall;
  if (!stall.available()) GTEST_SKIP() << "needs python3 and an sftp-server program";
  TempDir local("pelk-cut-parts-local");
  TempDir remote("pelk-cut-parts-remote");
  RemotePelk p("", SshdOptions{.extra_config = {stall.subsystem_line()}});
  // A copy held by the silent server waits for the test, never for its stall limit.
  const std::map<std::string, std::string> env{{"PELK_COPY_STALL_SECS", "3600"}};
  constexpr int kFiles = 120;
  struct Case {
    const char* name;
    bool up;
    bool tree;  // else one file copied on its own
    int packet;
    int count;  // the packet of that type the server goes silent at
  };
  const Case cases[] = {
      {"a tree updated, up", true, true, StallingSftp::kWrite, 20},
      {"a tree updated, down", false, true, StallingSftp::kRead, 20},
      {"one file, up", true, false, StallingSftp::kWrite, 1},
      {"one file, down", false, false, StallingSftp::kRead, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = fmt::format("r{}", n++);
    const fs::path from = (c.up ? local.path() : remote.path()) / row / "src";
    const fs::path to = (c.up ? remote.path() : local.path()) / row / "dst";
    // Files that stand at the destination with other bytes: each goes on its own.
    const int files = c.tree ? kFiles : 1;
    for (int i = 0; i < files; ++i) {
      write_all(from / fmt::format("f{:03}.txt", i), std::string(4000 + i, static_cast<char>('a' + i % 26)));
      write_all(to / fmt::format("f{:03}.txt", i), "old\n");
    }
    const std::string host = "web:";
    const std::string source = c.tree ? from.string() + "/." : (from / "f000.txt").string();
    const std::string dest = c.tree ? to.string() : (to / "f000.txt").string();
    const std::vector<std::string> args = {"cp", (c.up ? "" : host) + source, (c.up ? host : "") + dest};
    stall.arm(c.packet, c.count);
    {
      Background client(p, args, env);
      ASSERT_TRUE(wait_until([&] {
        return (stall.silent() && !partial_names(to, true).empty()) || client.finished;
      }));
      ASSERT_FALSE(client.finished) << client.result.out << client.result.err;
      p.kill_daemon();
      const ProcessResult cut = client.wait();
      EXPECT_EQ(cut.exit_code, 125) << cut.out << cut.err;
    }
    // The cut run's partial files are there for the next copy to find.
    ASSERT_FALSE(partial_names(to, true).empty());

    auto again = p.run(args, {}, env);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    const auto left = partial_names(to, false);
    EXPECT_TRUE(left.empty()) << left.size() << " left, such as " << left.front();
    for (int i = 0; i < files; ++i) {
      const std::string name = fmt::format("f{:03}.txt", i);
      EXPECT_EQ(read_file(to / name), read_file(from / name)) << name;
    }
  }
}

// A file from a source changed just before the listing is noted before a byte of it is written: a
// daemon killed once such a file stood in place (here: killed while the host's server held the
// copy, the file then put in place as the copy would have left it) still leaves it to be compared by
// content, and a change within that same second is found by the next copy.
TEST(CopyInterrupted, AFileCutOffAfterItsSourceChangedJustBeforeIsStillComparedByContent) {
  StallingSftp stall;
  if (!stall.available()) GTEST_SKIP() << "needs python3 and an sftp-server program";
  TempDir local("pelk-cut-recent-local");
  TempDir remote("pelk-cut-recent-remote");
  RemotePelk p("", SshdOptions{.extra_config = {stall.subsystem_line()}});
  const std::map<std::string, std::string> env{{"PELK_COPY_STALL_SECS", "3600"}};
  const fs::path from = local.path() / "f";
  const fs::path to = remote.path() / "D" / "f";
  // A minute ahead: however slow the machine, the copy lists it within two seconds of its time.
  const time_t written = ::time(nullptr) + 60;
  write_all(from, "AAAAA");
  set_mtime(from, written);
  const std::vector<std::string> args = {"cp", from.string(), "web:" + to.string()};
  stall.arm(StallingSftp::kWrite, 1);
  {
    Background client(p, args, env);
    ASSERT_TRUE(wait_until([&] { return stall.silent() || client.finished; }));
    ASSERT_FALSE(client.finished) << client.result.out << client.result.err;
    // Noted already, while not a byte has arrived.
    const Json note = Json::parse(read_file(p.path() / "copies.recent.json"), nullptr, false);
    ASSERT_TRUE(note.is_array()) << read_file(p.path() / "copies.recent.json");
    EXPECT_EQ(note.size(), 1u);
    p.kill_daemon();
    client.wait();
  }
  // What the copy would have left, had the daemon been killed just after the file's rename.
  write_all(to, "AAAAA");
  set_mtime(to, written);
  write_all(from, "BBBBB");
  set_mtime(from, written);
  auto again = p.run({"--json", "cp", from.string(), "web:" + to.string()}, {}, env);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Json::parse(again.out).value("files", -1), 1) << again.out;
  EXPECT_EQ(read_file(to), "BBBBB");
}

}  // namespace
}  // namespace pelk::test
