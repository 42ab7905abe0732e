// What a copy must never do, end to end against a real sshd on this machine (so a remote path is a
// path here too): write through a link it did not make, in any direction; lose a link's own time;
// wait for good on an SFTP server that went silent; or write the files another copy is writing.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/remote_pelk.h"
#include "support/sftp_stall.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string binary_bytes(std::size_t n) {
  std::mt19937 rng(11);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void set_own_time(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_part_file(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".pelk-part")) return true;
  }
  return false;
}

enum class At { Here, Web, Other };

std::string endpoint(At at, const fs::path& p) {
  switch (at) {
    case At::Here: return p.string();
    case At::Web: return "web:" + p.string();
    case At::Other: return "other:" + p.string();
  }
  return {};
}

class CopyLinks : public ::testing::Test {
 protected:
  void SetUp() override { p_.add_host("other"); }
  TempDir work_{"pelk-cp-links"};
  RemotePelk p_;
};

// A destination tree whose entries are links into a folder outside it, where the source has
// folders and files: every link is replaced (rsync's rule), nothing outside changes, and a second
// run finds everything in place.
TEST_F(CopyLinks, LinksInTheWayAreReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    At from;
    At to;
    bool links;
  };
  const Case cases[] = {
      {"upload", At::Here, At::Web, false},       {"upload -l", At::Here, At::Web, true},
      {"download", At::Web, At::Here, false},     {"download -l", At::Web, At::Here, true},
      {"on the host", At::Web, At::Web, false},   {"on the host -l", At::Web, At::Web, true},
      {"host to host", At::Web, At::Other, false}, {"host to host -l", At::Web, At::Other, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path row = work_.path() / ("row" + std::to_string(n++));
    const fs::path victim = row / "victim";
    const fs::path src = row / "src";
    const fs::path dst = row / "dst";
    write_all(victim / "f.txt", "victim");
    write_all(src / "x" / "pwned.txt", "pwned");
    write_all(src / "y", "new y");
    write_all(src / "w" / "f", "w");
    write_all(src / "v", "v file");
    write_all(src / "z", "zed");
    fs::create_directories(dst);
    fs::create_directory_symlink(victim, dst / "x");          // a folder link where a folder goes
    fs::create_symlink(victim / "f.txt", dst / "y");          // a file link where a file goes
    fs::create_symlink(victim / "f.txt", dst / "w");          // a file link where a folder goes
    fs::create_directory_symlink(victim, dst / "v");          // a folder link where a file goes
    fs::create_symlink(victim / "planted", dst / ".z.pelk-part");  // a link under a partial name
    ::chmod(victim.c_str(), 0750);
    set_own_time(victim / "f.txt", 1400000000);
    set_own_time(victim, 1400000000);
    // Sources older than the copy: a file changed within the last seconds is sent again next time.
    for (const char* name : {"x/pwned.txt", "y", "w/f", "v", "z"}) set_own_time(src / name, 1500000000);

    std::vector<std::string> args = {"--json", "cp"};
    if (c.links) args.push_back("-l");
    args.push_back(endpoint(c.from, src) + "/.");
    args.push_back(endpoint(c.to, dst));
    auto r = p_.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(names_in(victim), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(read_file(victim / "f.txt"), "victim");
    EXPECT_EQ(lstat_of(victim / "f.txt").st_mtime, 1400000000);
    EXPECT_EQ(lstat_of(victim).st_mtime, 1400000000);
    EXPECT_EQ(lstat_of(victim).st_mode & 07777, 0750u);
    for (const char* dir : {"x", "w"}) EXPECT_TRUE(S_ISDIR(lstat_of(dst / dir).st_mode)) << dir;
    for (const char* file : {"y", "v", "z"}) EXPECT_TRUE(S_ISREG(lstat_of(dst / file).st_mode)) << file;
    EXPECT_EQ(read_file(dst / "x" / "pwned.txt"), "pwned");
    EXPECT_EQ(read_file(dst / "y"), "new y");
    EXPECT_EQ(read_file(dst / "w" / "f"), "w");
    EXPECT_EQ(read_file(dst / "v"), "v file");
    EXPECT_EQ(read_file(dst / "z"), "zed");
    // Each run writes under a partial name of its own: the link planted under the name every run
    // once shared stays as it was, and the copy leaves no partial file of its own.
    EXPECT_EQ(fs::read_symlink(dst / ".z.pelk-part"), victim / "planted");
    fs::remove(dst / ".z.pelk-part");
    EXPECT_FALSE(has_part_file(dst));

    auto again = p_.run(args);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const Json result = Json::parse(again.out);
    EXPECT_EQ(result["files"], 0) << again.out;
    EXPECT_EQ(result["dirs"], 0) << again.out;
    EXPECT_TRUE(result.value("changed", Json::array()).empty()) << again.out;
  }
}

// The folder the user names is theirs to give through a link (rsync follows it too): the copy
// lands in the folder it names, which takes the source folder's time; the link stays.
TEST_F(CopyLinks, AFolderNamedThroughALinkReceivesTheCopy) {
  struct Case {
    const char* name;
    At from;
    At to;
  };
  const Case cases[] = {{"upload", At::Here, At::Web}, {"download", At::Web, At::Here}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path row = work_.path() / ("named" + std::to_string(n++));
    write_all(row / "src" / "a.txt", "alpha");
    set_own_time(row / "src" / "a.txt", 1500000000);
    set_own_time(row / "src", 1500000100);
    fs::create_directories(row / "real");
    fs::create_directory_symlink(row / "real", row / "named");
    const std::vector<std::string> args = {"--json", "cp", endpoint(c.from, row / "src") + "/.",
                                           endpoint(c.to, row / "named")};
    auto r = p_.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(row / "named"));
    EXPECT_EQ(read_file(row / "real" / "a.txt"), "alpha");
    EXPECT_EQ(lstat_of(row / "real").st_mtime, 1500000100);
    auto again = p_.run(args);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Json::parse(again.out)["files"], 0) << again.out;
    EXPECT_EQ(Json::parse(again.out)["unchanged"], 1) << again.out;
  }
}

// A file copied onto a link replaces the link: the result names the path written, never the file
// the link pointed to, which stays as it was.
TEST_F(CopyLinks, AFileOntoALinkNamesThePathWritten) {
  struct Case {
    const char* name;
    At from;
    At to;
  };
  const Case cases[] = {{"upload", At::Here, At::Web},
                        {"on the host", At::Web, At::Web},
                        {"host to host", At::Web, At::Other},
                        {"download", At::Web, At::Here}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path row = work_.path() / ("onto" + std::to_string(n++));
    write_all(row / "src" / "y", "new y");
    write_all(row / "victim" / "f.txt", "victim");
    fs::create_directories(row / "dst");
    const fs::path written = fs::canonical(row / "dst") / "y";
    const std::string shown = c.to == At::Here ? (row / "dst" / "y").string() : endpoint(c.to, written);
    for (bool json : {true, false}) {
      SCOPED_TRACE(json ? "json" : "text");
      fs::remove(row / "dst" / "y");
      fs::create_symlink(row / "victim" / "f.txt", row / "dst" / "y");
      std::vector<std::string> args = {"cp", endpoint(c.from, row / "src" / "y"), endpoint(c.to, row / "dst" / "y")};
      if (json) args.insert(args.begin(), "--json");
      auto r = p_.run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(S_ISREG(lstat_of(row / "dst" / "y").st_mode));
      EXPECT_EQ(read_file(row / "dst" / "y"), "new y");
      EXPECT_EQ(read_file(row / "victim" / "f.txt"), "victim");
      if (json) {
        EXPECT_EQ(Json::parse(r.out)["targets"], Json::array({shown})) << r.out;
      } else {
        EXPECT_NE(r.out.find("\n-> " + shown + "\n"), std::string::npos) << r.out;
      }
    }
  }
}

// With -l a link arrives with its own time, as rsync -a keeps it; a link whose time alone differs
// gets the time back without being made again.
TEST_F(CopyLinks, LinksKeepTheirOwnTimes) {
  struct Case {
    const char* name;
    At from;
    At to;
  };
  const Case cases[] = {{"upload", At::Here, At::Web}, {"download", At::Web, At::Here}, {"on the host", At::Web, At::Web}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path row = work_.path() / ("times" + std::to_string(n++));
    write_all(row / "src" / "target.txt", "t");
    set_own_time(row / "src" / "target.txt", 1500000000);
    fs::create_symlink("target.txt", row / "src" / "l");
    set_own_time(row / "src" / "l", 1300000000);
    const std::vector<std::string> args = {"--json", "cp", "-l", endpoint(c.from, row / "src") + "/.",
                                           endpoint(c.to, row / "dst")};
    auto r = p_.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::is_symlink(row / "dst" / "l"));
    EXPECT_EQ(lstat_of(row / "dst" / "l").st_mtime, 1300000000);

    set_own_time(row / "dst" / "l", 1200000000);
    const ino_t made = lstat_of(row / "dst" / "l").st_ino;
    auto again = p_.run(args);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const Json result = Json::parse(again.out);
    EXPECT_EQ(result.value("links", 0), 0) << again.out;
    EXPECT_TRUE(result.value("changed", Json::array()).empty()) << again.out;
    EXPECT_EQ(lstat_of(row / "dst" / "l").st_mtime, 1300000000);
    EXPECT_EQ(lstat_of(row / "dst" / "l").st_ino, made);
  }
}

// A second sshd whose SFTP server goes silent on cue (the proxy relays every request until the one
// it was armed for). The daemon takes its stall limit from PELK_COPY_STALL_SECS: short where the
// stall is what the test shows, an hour where only something else may end the wait.
class CopyStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stall_.available()) GTEST_SKIP() << "needs python3 and an sftp-server program";
  }
  // A few seconds: far more than a loaded machine leaves a working server silent, far less than a
  // test may take.
  const std::map<std::string, std::string> short_stall_{{"PELK_COPY_STALL_SECS", "4"}};
  const std::map<std::string, std::string> long_stall_{{"PELK_COPY_STALL_SECS", "3600"}};
  StallingSftp stall_;
  TempDir work_{"pelk-cp-stall"};
  RemotePelk p_{"", SshdOptions{.extra_config = {stall_.subsystem_line()}}};
};

TEST_F(CopyStall, ASilentServerFailsTheCopyWithTimeoutNamingHostAndPath) {
  write_all(work_.path() / "a.txt", "alpha");
  write_all(work_.path() / "tree" / "b.txt", "beta");
  const std::string up_to = (work_.path() / "up" / "a.txt").string();
  struct Case {
    const char* name;
    int type;
    std::vector<std::string> args;
    std::string names;  // the operation, host and path the error names
    fs::path absent;    // never appears
  };
  const Case cases[] = {
      {"the handshake", StallingSftp::kInit, {"cp", (work_.path() / "a.txt").string(), "web:" + up_to},
       "SFTP unavailable", up_to},
      {"the destination's status", StallingSftp::kStat, {"cp", (work_.path() / "a.txt").string(), "web:" + up_to},
       "stat web:" + up_to, up_to},
      {"a listing", StallingSftp::kReaddir,
       {"cp", "web:" + (work_.path() / "tree").string(), (work_.path() / "down").string()},
       "list web:" + (work_.path() / "tree").string(), work_.path() / "down" / "b.txt"},
      {"opening a file", StallingSftp::kOpen, {"cp", (work_.path() / "a.txt").string(), "web:" + up_to},
       "create web:" + (work_.path() / "up" / ".a.txt.pelk-part").string(), up_to},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stall_.arm(c.type, 1);
    auto r = p_.run(c.args, {}, short_stall_);
    EXPECT_EQ(r.exit_code, 124) << r.err;
    EXPECT_TRUE(stall_.silent());
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("web"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the SFTP server sent nothing for 4s"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(c.absent));
    EXPECT_TRUE(wait_until([&] { return requests_in_flight(p_, short_stall_) == 0; }));
  }
  auto stopped = p_.run({"daemon", "stop"}, {}, short_stall_);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// A file of 16 MiB or more that stalls halfway keeps what arrived under its partial name, and the
// next run goes on from there.
TEST_F(CopyStall, AStallMidTransferLeavesAPartialFileTheNextRunResumes) {
  const std::string content = binary_bytes(20u << 20);
  struct Case {
    const char* name;
    int type;
    bool up;
    const char* op;
  };
  const Case cases[] = {{"upload", StallingSftp::kWrite, true, "write web:"},
                        {"download", StallingSftp::kRead, false, "read web:"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path row = work_.path() / ("mid" + std::to_string(n++));
    write_all(row / "from" / "big.bin", content);
    const fs::path to = row / "to" / "big.bin";
    const fs::path part = row / "to" / ".big.bin.pelk-part";
    fs::create_directories(to.parent_path());
    const std::vector<std::string> args = {"--json", "cp", endpoint(c.up ? At::Here : At::Web, row / "from" / "big.bin"),
                                           endpoint(c.up ? At::Web : At::Here, to)};
    stall_.arm(c.type, 40);
    auto r = p_.run(args, {}, short_stall_);
    EXPECT_EQ(r.exit_code, 124) << r.out << r.err;
    EXPECT_TRUE(stall_.silent());
    EXPECT_NE(r.out.find(c.op), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TIMEOUT"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(to));
    std::error_code ec;
    const auto kept = fs::file_size(part, ec);
    ASSERT_FALSE(ec) << "no partial file";
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, content.size());

    auto resumed = p_.run(args, {}, short_stall_);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    const Json result = Json::parse(resumed.out);
    EXPECT_EQ(result.value("resumed", 0), 1) << resumed.out;
    EXPECT_EQ(result["bytes"], content.size() - kept) << resumed.out;
    EXPECT_TRUE(read_file(to) == content);
    EXPECT_FALSE(fs::exists(part));
  }
}

// A client that goes away cancels a copy waiting on a silent server as it cancels one that sends:
// the request ends, the daemon stops when asked, and the event says the copy was cancelled.
TEST_F(CopyStall, AClientThatGoesAwayEndsACopyWaitingOnTheServer) {
  write_all(work_.path() / "small.txt", "small");
  write_all(work_.path() / "big.bin", binary_bytes(20u << 20));
  struct Case {
    const char* name;
    int type;
    int count;
    const char* file;
  };
  const Case cases[] = {{"waiting for a status", StallingSftp::kStat, 1, "small.txt"},
                        {"waiting for writes", StallingSftp::kWrite, 3, "big.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = work_.path() / c.file;
    const fs::path to = work_.path() / "cancelled" / c.file;
    stall_.arm(c.type, c.count);
    Background client(p_, {"cp", from.string(), "web:" + to.string()}, long_stall_);
    ASSERT_TRUE(wait_until([&] { return stall_.silent() || client.finished; }));
    ASSERT_FALSE(client.finished) << client.result.err;
    pid_t pelk = 0;
    ASSERT_TRUE(wait_until([&] { return (pelk = find_client(to.string())) > 0 || client.finished; }));
    ASSERT_GT(pelk, 0);
    ASSERT_EQ(::kill(pelk, SIGKILL), 0);
    EXPECT_EQ(client.wait().exit_code, 128 + SIGKILL);

    EXPECT_TRUE(wait_until([&] { return requests_in_flight(p_, long_stall_) == 0; }));
    EXPECT_FALSE(fs::exists(to));
    auto events = p_.events("transfer");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["ok"], false);
    EXPECT_EQ(events.back()["error_code"], "DAEMON");
    EXPECT_EQ(events.back().value("cancelled", false), true);
  }
  auto stopped = p_.run({"daemon", "stop"}, {}, long_stall_);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "daemon stopped\n");
}

// `daemon status` lists a copy from its start until it ends, here when its client goes away: what
// it copies where, and how long it has run.
TEST_F(CopyStall, DaemonStatusListsACopyWhileItRuns) {
  const fs::path from = work_.path() / "listed.bin";
  const fs::path to = work_.path() / "listed" / "listed.bin";
  write_all(from, binary_bytes(20u << 20));
  stall_.arm(StallingSftp::kWrite, 2);
  Background client(p_, {"cp", from.string(), "web:" + to.string()}, long_stall_);
  ASSERT_TRUE(wait_until([&] { return stall_.silent() || client.finished; }));
  ASSERT_FALSE(client.finished) << client.result.err;

  const std::string description = from.string() + " -> web:" + to.string();
  const auto copies = [&] {
    auto status = p_.run({"--json", "daemon", "status"}, {}, long_stall_);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    return Json::parse(status.out, nullptr, false).value("copies", Json::array({"missing"}));
  };
  // The count of seconds goes on while the copy waits.
  Json listed;
  ASSERT_TRUE(wait_until([&] {
    listed = copies();
    return listed.size() == 1 && listed[0].value("secs", 0) >= 1;
  })) << listed.dump();
  EXPECT_EQ(listed[0], (Json{{"copy", description}, {"secs", listed[0]["secs"]}}));
  auto text = p_.run({"daemon", "status"}, {}, long_stall_);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("\ncopies:\n  " + description + " ("), std::string::npos) << text.out;

  pid_t pelk = 0;
  ASSERT_TRUE(wait_until([&] { return (pelk = find_client(to.string())) > 0 || client.finished; }));
  ASSERT_GT(pelk, 0);
  ASSERT_EQ(::kill(pelk, SIGKILL), 0);
  client.wait();
  EXPECT_TRUE(wait_until([&] { return copies().empty(); })) << copies().dump();
  auto after = p_.run({"daemon", "status"}, {}, long_stall_);
  EXPECT_NE(after.out.find("\ncopies: none\n"), std::string::npos) << after.out;
}

// The partial file of a running copy is its own: a second copy of the same file is refused at
// once, naming the first, and writes nothing; once the first has gone, the copy goes through.
TEST_F(CopyStall, ASecondCopyOfTheSameFileIsRefusedWhileTheFirstRuns) {
  const std::string content = binary_bytes(20u << 20);
  const fs::path from = work_.path() / "big.bin";
  const fs::path to = work_.path() / "shared" / "big.bin";
  write_all(from, content);
  const std::vector<std::string> args = {"cp", from.string(), "web:" + to.string()};
  stall_.arm(StallingSftp::kWrite, 2);
  Background first(p_, args, long_stall_);
  ASSERT_TRUE(wait_until([&] { return stall_.silent() || first.finished; }));
  ASSERT_FALSE(first.finished) << first.result.err;

  auto second = p_.run(args, {}, long_stall_);
  EXPECT_EQ(second.exit_code, 75) << second.err;
  EXPECT_NE(second.err.find("web:" + (to.parent_path() / ".big.bin.pelk-part").string() +
                            " is being written by another copy (" + from.string() + " -> web:" + to.string() + ")"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(fs::exists(to));

  pid_t pelk = 0;
  ASSERT_TRUE(wait_until([&] { return (pelk = find_client(to.string())) > 0 || first.finished; }));
  ASSERT_GT(pelk, 0);
  ASSERT_EQ(::kill(pelk, SIGKILL), 0);
  first.wait();
  EXPECT_TRUE(wait_until([&] { return requests_in_flight(p_, long_stall_) == 0; }));

  auto third = p_.run(args, {}, long_stall_);
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(read_file(to) == content);
}

}  // namespace
}  // namespace pelk::test
