// Copies end to end (the real binary, its daemon, a real sshd on this machine) on what the time of
// an entry and the kind of what stands at the destination do to a copy: a file written just now
// keeps its own time and is sent once, a folder that stood there ends with its source's time, and
// a file, a folder or a link standing where the source has another kind is replaced as rsync
// replaces it.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

class CopyTimesAndClashes : public ::testing::Test {
 protected:
  fs::path local(const std::string& name) const { return local_.path() / name; }
  fs::path remote(const std::string& name) const { return remote_.path() / name; }
  std::string web(const fs::path& p) const { return "web:" + p.string(); }
  // `pelk cp FROM TO` with the host's side spelt "web:PATH", plus `options`.
  ProcessResult copy(bool up, const fs::path& from, const fs::path& to, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--json", "cp"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(up ? from.string() : web(from));
    args.push_back(up ? web(to) : to.string());
    return p_.run(args);
  }
  // Where a tree of this case starts and where it goes.
  fs::path side(bool source, bool up, const std::string& name) const {
    return source == up ? local(name) : remote(name);
  }

  TempDir local_{"pelk-cp-local"};
  TempDir remote_{"pelk-cp-remote"};
  RemotePelk p_;
};

// A file changed just before a copy lists it keeps its own time at the destination (the next copy
// would otherwise send it again), and a change within that same second after it was read, which
// keeps its size and time, is still found: the next copy compares such a file's content. A tree
// written just before its first copy is sent once, by the stream or file by file.
TEST_F(CopyTimesAndClashes, AFileWrittenJustNowKeepsItsTimeAndIsSentOnce) {
  struct Case {
    const char* name;
    bool up;
    int files;  // 130 and more go as one stream
  };
  const Case cases[] = {{"up, file by file", true, 3}, {"down, file by file", false, 3},
                        {"up, one stream", true, 130}, {"down, one stream", false, 130}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = fmt::format("just{}", n++);
    const fs::path from = side(true, c.up, tree);
    const fs::path to = side(false, c.up, tree);
    // A minute ahead: however slow the machine, every copy below lists these files within two
    // seconds of their time or before it, as it lists a file written just then.
    const time_t written = ::time(nullptr) + 60;
    for (int i = 0; i < c.files; ++i) {
      write_all(from / fmt::format("f{:03}.txt", i), fmt::format("first {:03}", i));
      set_mtime(from / fmt::format("f{:03}.txt", i), written);
    }

    auto first = copy(c.up, from, to.parent_path());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(Json::parse(first.out)["files"], c.files);
    EXPECT_EQ(mtime_of(to / "f000.txt"), written);

    // Changed again within the same second, to bytes of the same size.
    write_all(from / "f001.txt", "again 001");
    set_mtime(from / "f001.txt", mtime_of(to / "f001.txt"));
    auto second = copy(c.up, from, to.parent_path());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const Json result = Json::parse(second.out);
    EXPECT_EQ(result["files"], 1) << second.out;
    EXPECT_EQ(result["unchanged"], c.files - 1) << second.out;
    EXPECT_EQ(read_file(to / "f001.txt"), "again 001");

    auto third = copy(c.up, from, to.parent_path());
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_EQ(Json::parse(third.out)["files"], 0) << third.out;
  }
}

// The same for a file copied on its own, by any process of the data folder: a command under
// --no-daemon, or a daemon started since the first copy, compares it by content as the daemon that
// wrote it would have (the note of it lies in the data folder). Another data folder has no such
// note: as rsync does, it takes the file for unchanged by its size and time (its digest the
// source's), --verify finds the difference and names the file, and --checksum copies it.
TEST_F(CopyTimesAndClashes, ASameSecondChangeIsFoundWithoutTheDaemonAndAfterARestart) {
  struct Case {
    const char* name;
    bool up;
    bool no_daemon;   // both copies under --no-daemon; else a daemon each, restarted between them
    bool other_home;  // the second copy from another data folder
  };
  const Case cases[] = {{"up, --no-daemon", true, true, false},
                        {"down, --no-daemon", false, true, false},
                        {"up, the daemon restarted between", true, false, false},
                        {"down, the daemon restarted between", false, false, false},
                        {"up, then from another data folder", true, false, true},
                        {"down, then from another data folder", false, false, true}};
  const std::string bbbbb = "0fad32b1e81a318bb7ec37b8b6cd180d1b86cb279240142348a3ecd435cd0742";
  // The other data folder knows the server as "web" too.
  PelkHome other;
  fs::copy_file(p_.path() / "config.toml", other.path() / "config.toml");
  auto added = other.run({"host", "add", "web", "--host", p_.sshd().host(), "--port", std::to_string(p_.sshd().port()),
                          "--user", p_.sshd().user(), "--key", p_.sshd().user_key().string(), "--no-test"},
                         {}, p_.environment());
  ASSERT_EQ(added.exit_code, 0) << added.err;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = fmt::format("same{}", n++);
    const fs::path from = side(true, c.up, folder) / "f";
    const fs::path to = side(false, c.up, folder) / "D" / "f";
    const std::vector<std::string> options =
        c.no_daemon ? std::vector<std::string>{"--no-daemon"} : std::vector<std::string>{};
    // A minute ahead, as above.
    const time_t written = ::time(nullptr) + 60;
    write_all(from, "AAAAA");
    set_mtime(from, written);
    auto first = copy(c.up, from, to, options);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(Json::parse(first.out).value("files", -1), 1) << first.out;

    write_all(from, "BBBBB");
    set_mtime(from, written);
    if (c.other_home) {
      const auto copy_there = [&](std::vector<std::string> flags) {
        std::vector<std::string> args = {"--json", "cp"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(c.up ? from.string() : web(from));
        args.push_back(c.up ? web(to) : to.string());
        return other.run(args, {}, p_.environment());
      };
      auto plain = copy_there({});
      ASSERT_EQ(plain.exit_code, 0) << plain.err;
      const Json unchanged = Json::parse(plain.out);
      EXPECT_EQ(unchanged.value("files", -1), 0) << plain.out;
      EXPECT_EQ(unchanged.value("unchanged", -1), 1) << plain.out;
      EXPECT_EQ(unchanged.value("sha256", ""), bbbbb) << plain.out;
      EXPECT_EQ(read_file(to), "AAAAA");

      auto verified = copy_there({"--verify"});
      EXPECT_EQ(verified.exit_code, 125) << verified.out << verified.err;
      const Json error = Json::parse(verified.out)["error"];
      EXPECT_EQ(error.value("code", ""), "REMOTE") << verified.out;
      EXPECT_EQ(error.value("message", ""),
                fmt::format("verification failed for 1 file(s): {}", c.up ? "web:f" : "f")) << verified.out;
      EXPECT_EQ(error.value("hint", ""),
                "copy again with -c (compares content, not size+mtime); if it persists, check the destination "
                "disk (df -h) and filesystem") << verified.out;
      EXPECT_EQ(read_file(to), "AAAAA");

      auto compared = copy_there({"--checksum"});
      ASSERT_EQ(compared.exit_code, 0) << compared.err;
      EXPECT_EQ(Json::parse(compared.out).value("files", -1), 1) << compared.out;
      EXPECT_EQ(read_file(to), "BBBBB");
      continue;
    }
    if (!c.no_daemon) {
      auto restarted = p_.run({"daemon", "restart", "--force"});
      ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    }
    auto second = copy(c.up, from, to, options);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const Json result = Json::parse(second.out);
    EXPECT_EQ(result.value("files", -1), 1) << second.out;
    EXPECT_EQ(result.value("unchanged", 0), 0) << second.out;
    EXPECT_EQ(result.value("sha256", ""), bbbbb) << second.out;
    EXPECT_EQ(read_file(to), "BBBBB");
  }
}

// Every folder of the copy ends with its source's time, also one that stood there already and got
// a new folder or file inside.
TEST_F(CopyTimesAndClashes, FoldersThatStoodThereEndWithTheirSourceTime) {
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "up" : "down");
    const std::string tree = up ? "s3" : "s4";
    const fs::path from = side(true, up, tree);
    const fs::path to = side(false, up, tree + "x");
    write_all(from / "a/in_a.txt", "a");
    write_all(from / "b/in_b.txt", "b");
    write_all(from / "top.txt", "top");
    fs::create_directories(to / "a");
    const time_t old = 1609459200;  // 2021-01-01
    for (const char* rel : {"a/in_a.txt", "b/in_b.txt", "top.txt", "a", "b", ""}) set_mtime(from / rel, old);

    auto r = copy(up, fs::path(from.string() + "/."), to);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* rel : {"", "a", "b"}) {
      SCOPED_TRACE(std::string("folder ") + rel);
      EXPECT_EQ(mtime_of(to / rel), old);
    }
  }
}

// The source has a folder where the destination has a file, and a file or a link where it has a
// folder. A folder always replaces a file, and a file or link replaces an empty folder (rsync makes
// way the same way); a folder that holds anything goes only with --delete. Without it the rest is
// copied, what could not be replaced is named, and the copy fails.
TEST_F(CopyTimesAndClashes, EntriesOfAnotherKindAreReplacedAsRsyncReplacesThem) {
  struct Case {
    const char* name;
    bool up;
    bool delete_;
  };
  const Case cases[] = {{"up with --delete", true, true}, {"down with --delete", false, true},
                        {"up without --delete", true, false}, {"down without --delete", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = fmt::format("clash{}", n++);
    const fs::path from = side(true, c.up, tree);
    const fs::path to = side(false, c.up, tree + "x");
    write_all(from / "sub/inside.txt", "inside");
    write_all(from / "plain", "plain file");
    write_all(from / "empty", "was an empty folder");
    write_all(from / "other.txt", "other");
    fs::create_symlink("other.txt", from / "lnk");
    write_all(to / "sub", "a file where a folder goes");
    write_all(to / "plain/deep/z", "kept without --delete");
    fs::create_directories(to / "empty");
    write_all(to / "lnk/y", "kept without --delete");

    std::vector<std::string> options = {"-l"};
    if (c.delete_) options.push_back("--delete");
    auto r = copy(c.up, fs::path(from.string() + "/."), to, options);
    EXPECT_EQ(read_file(to / "sub/inside.txt"), "inside");
    EXPECT_EQ(read_file(to / "empty"), "was an empty folder");
    EXPECT_EQ(read_file(to / "other.txt"), "other");
    EXPECT_FALSE(has_part_file(to));
    if (c.delete_) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(read_file(to / "plain"), "plain file");
      EXPECT_EQ(fs::read_symlink(to / "lnk"), "other.txt");
      continue;
    }
    EXPECT_NE(r.exit_code, 0);
    for (const char* stays : {"plain", "lnk"}) {
      SCOPED_TRACE(stays);
      const std::string named = c.up ? web(to / stays) : (to / stays).string();
      EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(to / stays)));
    }
    EXPECT_EQ(read_file(to / "plain/deep/z"), "kept without --delete");
    EXPECT_NE(r.out.find("--delete"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace pelk::test
