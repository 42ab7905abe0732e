// `pelk cp`, `upload` and `download` end to end: the real binary, its daemon and a real sshd (on
// this machine, so a remote path is a path here too), in text and in --json.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string binary_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

bool has_part_file(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".pelk-part")) return true;
  }
  return false;
}

class CopyEndToEnd : public ::testing::Test {
 protected:
  fs::path local(const std::string& name) const { return local_.path() / name; }
  fs::path remote(const std::string& name) const { return remote_.path() / name; }
  std::string web(const fs::path& p) const { return "web:" + p.string(); }

  TempDir local_{"pelk-cp-local"};
  TempDir remote_{"pelk-cp-remote"};
  RemotePelk p_;
};

TEST_F(CopyEndToEnd, FilesUpAndDownAreByteExact) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"binary.bin", binary_bytes(70000)}, {"empty.txt", ""}, {"big.bin", binary_bytes(5u << 20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(local(c.name), c.content);
    auto up = p_.run({"cp", local(c.name).string(), web(remote(c.name))});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(read_file(remote(c.name)), c.content);
    EXPECT_TRUE(up.out.starts_with("copied 1 file(s), ")) << up.out;
    EXPECT_NE(up.out.find("sha256 "), std::string::npos) << up.out;

    const fs::path back = local(std::string("back-") + c.name);
    auto down = p_.run({"--json", "download", "web", remote(c.name).string(), back.string()});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(read_file(back), c.content);
    auto result = Json::parse(down.out);
    EXPECT_EQ(result["files"], 1);
    EXPECT_EQ(result["bytes"], c.content.size());
    EXPECT_EQ(result["targets"][0], back.string());
    EXPECT_EQ(result["sha256"].get<std::string>().size(), 64u);
  }
  EXPECT_FALSE(has_part_file(local_.path()));
  EXPECT_FALSE(has_part_file(remote_.path()));

  // A source changed just now goes up with one second less; an older one keeps its time, and a
  // second run finds the same size and time: nothing is sent again.
  fs::last_write_time(local("binary.bin"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto first = p_.run({"upload", "web", local("binary.bin").string(), remote("binary.bin").string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto again = p_.run({"--json", "upload", "web", local("binary.bin").string(), remote("binary.bin").string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto result = Json::parse(again.out);
  EXPECT_EQ(result["files"], 0);
  EXPECT_EQ(result["unchanged"], 1);
}

TEST_F(CopyEndToEnd, VerifiedCopyReplacesAnExistingFileInAFolder) {
  write_all(local("a.txt"), "new content\n");
  write_all(remote("dest/a.txt"), "old\n");
  auto up = p_.run({"cp", "--verify", local("a.txt").string(), web(remote("dest"))});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find(", verified"), std::string::npos) << up.out;
  EXPECT_EQ(read_file(remote("dest/a.txt")), "new content\n");
}

TEST_F(CopyEndToEnd, TreeWithExcludeGoesUpAndComesBack) {
  write_all(local("app/main.c"), "int main;\n");
  write_all(local("app/src/lib.c"), "lib\n");
  write_all(local("app/build/out.o"), "object\n");
  write_all(local("app/debug.log"), "log\n");
  auto up = p_.run({"cp", "--exclude", "*.log", "--exclude", "build/", local("app").string(), web(remote("srv") ) + "/"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("copied 2 file(s), ")) << up.out;
  EXPECT_NE(up.out.find("tree sha256 "), std::string::npos) << up.out;
  EXPECT_EQ(read_file(remote("srv/app/main.c")), "int main;\n");
  EXPECT_EQ(read_file(remote("srv/app/src/lib.c")), "lib\n");
  EXPECT_FALSE(fs::exists(remote("srv/app/build")));
  EXPECT_FALSE(fs::exists(remote("srv/app/debug.log")));

  auto down = p_.run({"--json", "cp", web(remote("srv/app")) + "/.", local("copy").string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(read_file(local("copy/main.c")), "int main;\n");
  EXPECT_EQ(read_file(local("copy/src/lib.c")), "lib\n");
  auto down_result = Json::parse(down.out);
  EXPECT_EQ(down_result["files"], 2);
}

TEST_F(CopyEndToEnd, DeleteRemovesExtraEntriesButKeepsPartialAndExcludedOnes) {
  write_all(local("site/index.html"), "<p>hi</p>");
  write_all(remote("site/index.html"), "old");
  write_all(remote("site/stale.html"), "stale");
  write_all(remote("site/old/x.css"), "x");
  write_all(remote("site/.big.iso.pelk-part"), "partial");
  write_all(remote("site/keep.log"), "kept by the exclude");
  auto dry = p_.run({"cp", "--dry-run", "--delete", "--exclude", "*.log", local("site").string() + "/.",
                     web(remote("site"))});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("would copy 1 file(s), 9 B, 2 to delete, ")) << dry.out;
  EXPECT_NE(dry.out.find("- web:" + remote("site/stale.html").string() + "\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(remote("site/stale.html")));

  auto r = p_.run({"--json", "cp", "--delete", "--exclude", "*.log", local("site").string() + "/.", web(remote("site"))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["deleted"], 2);
  EXPECT_EQ(read_file(remote("site/index.html")), "<p>hi</p>");
  EXPECT_FALSE(fs::exists(remote("site/stale.html")));
  EXPECT_FALSE(fs::exists(remote("site/old")));
  EXPECT_TRUE(fs::exists(remote("site/.big.iso.pelk-part")));
  EXPECT_TRUE(fs::exists(remote("site/keep.log")));
}

TEST_F(CopyEndToEnd, LinksAreFollowedOrKeptAndOddEntriesSkipped) {
  write_all(remote("t/real.txt"), "real");
  fs::create_symlink("real.txt", remote("t/alias.txt"));
  fs::create_symlink("missing.txt", remote("t/dangling"));
  fs::create_directory_symlink(".", remote("t/up"));
  ASSERT_EQ(::mkfifo(remote("t/pipe").c_str(), 0600), 0);

  auto down = p_.run({"--json", "download", "web", remote("t").string(), local("t").string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  auto result = Json::parse(down.out);
  EXPECT_EQ(result["files"], 2);
  EXPECT_EQ(read_file(local("t/alias.txt")), "real");
  EXPECT_FALSE(fs::is_symlink(local("t/alias.txt")));
  const std::string skipped = result["skipped_paths"].dump();
  EXPECT_NE(skipped.find("dangling (broken symlink)"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("pipe (special file)"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("up (symlink loop)"), std::string::npos) << skipped;

  // With --links a link is made again on a host, and refused here.
  auto same = p_.run({"cp", "--links", web(remote("t")), "web:" + remote("t2").string()});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_TRUE(fs::is_symlink(remote("t2/alias.txt")));
  EXPECT_EQ(fs::read_symlink(remote("t2/alias.txt")), "real.txt");
  auto refused = p_.run({"cp", "--links", web(remote("t")), local("t3").string()});
  EXPECT_EQ(refused.exit_code, 125) << refused.err;
  EXPECT_NE(refused.err.find("cannot create symlink"), std::string::npos) << refused.err;
}

TEST_F(CopyEndToEnd, LargeFilesResumeOnlyFromAMatchingPartialFile) {
  const std::string content = binary_bytes((17u << 20) + 123);
  write_all(local("big.bin"), content);
  struct Case {
    const char* name;
    std::string partial;
    int resumed;
  };
  std::string wrong = content.substr(0, 5u << 20);
  wrong[100] = static_cast<char>(wrong[100] ^ 1);
  const Case cases[] = {{"matching prefix", content.substr(0, 5u << 20), 1}, {"changed prefix", wrong, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(remote("big.bin"));
    write_all(remote(".big.bin.pelk-part"), c.partial);
    auto r = p_.run({"--json", "upload", "web", local("big.bin").string(), remote("big.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto result = Json::parse(r.out);
    EXPECT_EQ(result.value("resumed", 0), c.resumed);
    EXPECT_EQ(result["bytes"], c.resumed ? content.size() - c.partial.size() : content.size());
    EXPECT_EQ(result["sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(read_file(remote("big.bin")) == content);
    EXPECT_FALSE(fs::exists(remote(".big.bin.pelk-part")));
  }
}

TEST_F(CopyEndToEnd, SameHostCopiesRunOnTheHost) {
  write_all(remote("src/a.txt"), "alpha");
  write_all(remote("src/sub/b b.txt"), "beta");
  write_all(remote("dst/a.txt"), "old");
  auto r = p_.run({"--json", "cp", "--verify", "--mode", "600", web(remote("src")) + "/.", web(remote("dst"))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto result = Json::parse(r.out);
  EXPECT_EQ(result["files"], 2);
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(read_file(remote("dst/a.txt")), "alpha");
  EXPECT_EQ(read_file(remote("dst/sub/b b.txt")), "beta");
  EXPECT_EQ(fs::status(remote("dst/a.txt")).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(has_part_file(remote("dst")));

  auto into_itself = p_.run({"cp", web(remote("src")), web(remote("src/sub"))});
  EXPECT_EQ(into_itself.exit_code, 64) << into_itself.err;
  EXPECT_NE(into_itself.err.find("into itself"), std::string::npos) << into_itself.err;
  auto onto_itself = p_.run({"cp", web(remote("src/a.txt")), web(remote("src/a.txt"))});
  EXPECT_EQ(onto_itself.exit_code, 64) << onto_itself.err;
  EXPECT_EQ(read_file(remote("src/a.txt")), "alpha");
}

TEST_F(CopyEndToEnd, HostToHostRelaysThroughThisMachine) {
  p_.add_host("other");
  write_all(remote("from/data.bin"), binary_bytes(300000));
  auto r = p_.run({"cp", web(remote("from/data.bin")), "other:" + remote("to/data.bin").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(remote("to/data.bin")), binary_bytes(300000));

  // The daemon writes one transfer event per copy.
  std::optional<Json> event;
  std::istringstream lines(read_file(p_.path() / "logs" / "events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == "transfer") event = parsed;
  }
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["src_hosts"], Json::array({"web"}));
  EXPECT_EQ((*event)["dst_host"], "other");
  EXPECT_EQ((*event)["ok"], true);
  EXPECT_EQ((*event)["bytes"], 300000);
}

TEST_F(CopyEndToEnd, FailuresAreClearAndLeaveNothingUnderTheFinalName) {
  write_all(local("f.txt"), "x");
  write_all(remote("file"), "I am a file");
  fs::create_directories(local("dir"));
  fs::create_directories(remote("locked"));
  fs::permissions(remote("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const Case cases[] = {
      {"missing source", {"cp", web(remote("nope.txt")), local("x").string()}, 66, "no such file or directory"},
      {"both local", {"cp", local("f.txt").string(), local("g.txt").string()}, 64, "both sides are local"},
      {"folder onto a file", {"cp", local("dir").string(), web(remote("file"))}, 64, "cannot copy a directory onto file"},
      {"two sources onto a file", {"cp", local("f.txt").string(), local("f.txt").string(), web(remote("file"))}, 64,
       "is not a directory"},
      {"unknown host", {"cp", local("f.txt").string(), "nosuch:/tmp/x"}, 66, "nosuch"},
      {"remote folder under a file", {"cp", local("f.txt").string(), web(remote("file/sub/f.txt"))}, 64,
       "file exists and is not a directory"},
      {"local folder under a file", {"download", "web", remote("file").string(), local("f.txt/sub/x").string()}, 64,
       "f.txt exists and is not a directory"},
      {"bad mode", {"cp", "--mode", "9", local("f.txt").string(), web(remote("m"))}, 64, "invalid mode '9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p_.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  if (::geteuid() != 0) {
    auto r = p_.run({"--json", "cp", local("f.txt").string(), web(remote("locked/f.txt"))});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("retry with --sudo"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(remote("locked/f.txt")));
  }
  if (::geteuid() != 0) {
    fs::create_directories(local("shut"));
    fs::permissions(local("shut"), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = p_.run({"download", "web", remote("file").string(), local("shut/file").string()});
    EXPECT_EQ(r.exit_code, 125) << r.err;
    EXPECT_NE(r.err.find("create " + local("shut/.file.pelk-part").string() + ": Permission denied"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("--sudo"), std::string::npos) << r.err;
    fs::permissions(local("shut"), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(local("shut/file")));
  }
  fs::permissions(remote("locked"), fs::perms::owner_all);
  EXPECT_EQ(read_file(remote("file")), "I am a file");
}

}  // namespace
}  // namespace pelk::test
