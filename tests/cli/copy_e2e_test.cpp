// `pelk cp`, `upload` and `download` end to end: the real binary, its daemon and a real sshd (on
// this machine, so a remote path is a path here too), in text and in --json.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/sha256_stream.h"
#include "support/held_port.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes for the same size on each call, so a test can build the
// expected content again instead of keeping it.
std::string binary_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// The mask covers setuid, setgid and the sticky bit as well as the nine access bits, so a lost
// special bit shows up in a comparison.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Reads the whole log and keeps the last match. A line that does not parse, such as one still
// being written, becomes a discarded value instead of an exception and is skipped. Without a
// transfer event the result is empty, so callers must check it first.
std::optional<Json> last_transfer_event(const fs::path& home) {
  std::optional<Json> event;
  std::istringstream lines(read_file(home / "logs" / "events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == "transfer") event = parsed;
  }
  return event;
}

// Each test gets its own pair of folders and its own pelk home. Members are destroyed in reverse
// order, so `p_` goes first, while the folders its processes may still use exist.
class CopyEndToEnd : public ::testing::Test {
 protected:
  fs::path local(const std::string& name) const { return local_.path() / name; }
  fs::path remote(const std::string& name) const { return remote_.path() / name; }
  // Callers add the ending that picks the meaning: "/" puts the source into that folder under its
  // own name, and "/." on a source stands for the folder's contents.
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
  // The empty file must still count as one file and have a digest; the largest is 5 MiB.
  const Case cases[] = {{"binary.bin", binary_bytes(70000)}, {"empty.txt", ""}, {"big.bin", binary_bytes(5u << 20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(local(c.name), c.content);
    auto up = p_.run({"cp", local(c.name).string(), web(remote(c.name))});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(read_file(remote(c.name)), c.content);
    EXPECT_TRUE(up.out.starts_with("copied 1 file(s), ")) << up.out;
    EXPECT_NE(up.out.find("sha256 "), std::string::npos) << up.out;

    // A name of its own, so that the content read back cannot be the original that was uploaded.
    const fs::path back = local(std::string("back-") + c.name);
    auto down = p_.run({"--json", "download", "web", remote(c.name).string(), back.string()});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(read_file(back), c.content);
    auto result = Json::parse(down.out);
    EXPECT_EQ(result["files"], 1);
    EXPECT_EQ(result["bytes"], c.content.size());
    EXPECT_EQ(result["targets"][0], back.string());
    // SHA-256 in hex has 64 digits, for the empty file as well.
    EXPECT_EQ(result["sha256"].get<std::string>().size(), 64u);
  }
  // Partial files take their final name by a rename, so none may remain on either side after the
  // copies.
  EXPECT_FALSE(has_part_file(local_.path()));
  EXPECT_FALSE(has_part_file(remote_.path()));

  // An hour old source keeps its time, and a second run finds the same size and time: nothing is
  // sent again.
  fs::last_write_time(local("binary.bin"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The source's time has just changed, so this run brings the target up to date. Its counts are
  // left open; only the run after it has to find nothing to do.
  auto first = p_.run({"upload", "web", local("binary.bin").string(), remote("binary.bin").string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto again = p_.run({"--json", "upload", "web", local("binary.bin").string(), remote("binary.bin").string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto result = Json::parse(again.out);
  EXPECT_EQ(result["files"], 0);
  EXPECT_EQ(result["unchanged"], 1);
}

// The target names an existing folder, so the file goes into it under its own name and replaces
// the one there.
TEST_F(CopyEndToEnd, VerifiedCopyReplacesAnExistingFileInAFolder) {
  write_all(local("a.txt"), "new content\n");
  write_all(remote("dest/a.txt"), "old\n");
  auto up = p_.run({"cp", "--verify", local("a.txt").string(), web(remote("dest"))});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find(", verified"), std::string::npos) << up.out;
  EXPECT_EQ(read_file(remote("dest/a.txt")), "new content\n");
}

// A source named by ".." (or ".") lands in a folder under the name of the folder it names.
TEST_F(CopyEndToEnd, ASourceNamedByDotsLandsUnderTheNameOfItsFolder) {
  write_all(local("app/sub/f.txt"), "up\n");
  write_all(remote("site/sub/g.txt"), "down\n");
  // Both targets must exist beforehand: a source lands under its own name only inside a folder
  // that is already there.
  fs::create_directories(remote("into"));
  fs::create_directories(local("back"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path arrived;
    const char* content;
  };
  // "app/sub/.." is the folder `app`, so its file arrives as into/app/sub/f.txt and not under a
  // name made of dots.
  const Case cases[] = {
      {"up from app/sub/..", {"cp", local("app/sub/..").string(), web(remote("into"))}, remote("into/app/sub/f.txt"),
       "up\n"},
      {"down from site/sub/..", {"cp", web(remote("site/sub/..")), local("back").string()},
       local("back/site/sub/g.txt"), "down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p_.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(c.arrived), c.content);
  }
}

TEST_F(CopyEndToEnd, TreeWithExcludeGoesUpAndComesBack) {
  write_all(local("app/main.c"), "int main;\n");
  write_all(local("app/src/lib.c"), "lib\n");
  write_all(local("app/build/out.o"), "object\n");
  write_all(local("app/debug.log"), "log\n");
  // Of four files two go up: "*.log" drops debug.log, and "build/" drops the folder with
  // everything in it. The slash after the target creates `srv` as a folder to copy into.
  auto up = p_.run({"cp", "--exclude", "*.log", "--exclude", "build/", local("app").string(), web(remote("srv") ) + "/"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("copied 2 file(s), ")) << up.out;
  EXPECT_NE(up.out.find("tree sha256 "), std::string::npos) << up.out;
  EXPECT_EQ(read_file(remote("srv/app/main.c")), "int main;\n");
  EXPECT_EQ(read_file(remote("srv/app/src/lib.c")), "lib\n");
  EXPECT_FALSE(fs::exists(remote("srv/app/build")));
  EXPECT_FALSE(fs::exists(remote("srv/app/debug.log")));

  // With "/." the contents go straight into `copy`, without an `app` level between.
  auto down = p_.run({"--json", "cp", web(remote("srv/app")) + "/.", local("copy").string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(read_file(local("copy/main.c")), "int main;\n");
  EXPECT_EQ(read_file(local("copy/src/lib.c")), "lib\n");
  auto down_result = Json::parse(down.out);
  EXPECT_EQ(down_result["files"], 2);
}

// Downloaded three times, a tree of odd names has one digest: made from the bytes as they arrived
// (first run), from hashing the host's files there (second run, a fresh daemon that knows no
// digest), and from the digests the daemon kept (third run, nothing sent or hashed).
TEST_F(CopyEndToEnd, ATreeOfOddNamesHasOneDigestWhetherSentOrNot) {
  // sha256sum prints a name with a backslash or a line feed in escaped form, so those two names
  // are where digests made by different routes could part. Quotes, blanks and a leading dash try
  // the quoting of names in commands run on the host.
  const std::string names[] = {"a b 'q'.txt", "back\\slash", "line\nfeed", "-dash", "empty", "sub/target"};
  for (const auto& name : names) {
    write_all(remote("odd/" + name), name == "empty" ? std::string() : name);
    // Old enough that nothing counts as still being written.
    fs::last_write_time(remote("odd/" + name), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  fs::create_symlink(remote("odd/sub/target"), remote("odd/link to file"));
  fs::create_directory_symlink(remote("odd/sub"), remote("odd/link to dir"));
  std::string digests[3];
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Drops the digests the daemon holds in memory; the download that follows starts a new daemon.
    if (run == 1) {
      auto stopped = p_.run({"daemon", "stop"});
      ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    }
    // Each run has the same target, so the second and third find the files of the first in place.
    auto down = p_.run({"--json", "download", "web", remote("odd").string() + "/.", local("odd").string()});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    auto result = Json::parse(down.out);
    // The links are followed: one more file, and the folder's file once more.
    EXPECT_EQ(result["files"], run == 0 ? 8 : 0) << down.out;
    EXPECT_EQ(result.value("unchanged", 0), run == 0 ? 0 : 8) << down.out;
    // A missing digest becomes an empty string here and then fails the length check below.
    digests[run] = result.value("tree_sha256", "");
  }
  // Needed before the comparisons, since three empty strings would also be equal.
  EXPECT_EQ(digests[0].size(), 64u);
  EXPECT_EQ(digests[1], digests[0]);
  EXPECT_EQ(digests[2], digests[0]);
  EXPECT_EQ(read_file(local("odd/line\nfeed")), "line\nfeed");
}

// The tree digest of `dir` as `find . -type f | LC_ALL=C sort | xargs sha256sum | sha256sum` gives it.
std::string digest_of_tree(const fs::path& dir) {
  // Owns the names and digests that the views below point into, so it must not change once they
  // are made.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    transfer::Sha256Stream hash;
    hash.update(read_file(entry.path()));
    files.emplace_back(fs::relative(entry.path(), dir).string(), hash.hex_digest());
  }
  // The pairs go in as the directory walk gave them, in no fixed order; putting them in order is
  // left to tree_sha256.
  std::vector<std::pair<std::string_view, std::string_view>> pairs(files.begin(), files.end());
  return transfer::tree_sha256(std::move(pairs));
}

// A tree copied again with nothing to send reports the digest of what the source holds now: a file
// that changed keeps no digest from before, even at the same size, while the files that did not
// change are not read again to say so.
TEST_F(CopyEndToEnd, TheTreeDigestFollowsEveryChangeOfTheSource) {
  // Far enough back that a file does not count as still being written, which would keep it from
  // being taken as unchanged.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
    write_all(local(std::string("src/") + name), std::string("first ") + name);
    fs::last_write_time(local(std::string("src/") + name), old);
  }
  struct Case {
    const char* what;
    const char* path;     // rewritten before the run (same size), or nothing
    std::string content;
    int files;            // sent by the run
  };
  // The rows run in order against one remote tree, and each count depends on the rows before it.
  // The new contents are as long as the old ones ("first a.txt" and "other a.txt" are 11 bytes
  // each), so size alone cannot reveal the change.
  const Case cases[] = {
      {"first copy", nullptr, "", 3},
      {"nothing changed", nullptr, "", 0},
      {"one file rewritten at its size", "a.txt", "other a.txt", 1},
      {"nothing changed after that", nullptr, "", 0},
      {"another rewritten at its size", "sub/c.txt", "other sub/c.txt", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path) {
      write_all(local(std::string("src/") + c.path), c.content);
      // Moves the time on by a whole second, then by two, so the change shows even where times are
      // kept in seconds, while the file remains about an hour old.
      fs::last_write_time(local(std::string("src/") + c.path), old + std::chrono::seconds(++n));
    }
    auto up = p_.run({"--json", "cp", local("src").string() + "/.", web(remote("dst"))});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    auto result = Json::parse(up.out);
    EXPECT_EQ(result["files"], c.files) << up.out;
    // The expected digest is worked out afresh from the source in each row, so one kept from
    // before a rewrite would differ.
    EXPECT_EQ(result.value("tree_sha256", ""), digest_of_tree(local("src"))) << up.out;
    EXPECT_EQ(digest_of_tree(remote("dst")), digest_of_tree(local("src")));
  }
}

TEST_F(CopyEndToEnd, ExcludeCharacterClassesMatchAsRsyncDoes) {
  // Each file holds its own path as content. The patterns drop five of the eight: both files under
  // a/tmp and b/tmp, x.c, x.h and v1/k. The near misses c/tmp, x.o and vx remain, which gives the
  // count of 3.
  const char* const files[] = {"a/tmp/x", "b/tmp/y", "c/tmp/z", "src/x.c", "src/x.h", "src/x.o", "v1/k", "vx/k"};
  for (const char* f : files) write_all(local("cls") / f, f);
  auto r = p_.run({"--json", "cp", "--exclude", "[ab]/tmp", "--exclude", "*.[ch]", "--exclude", "v[0-9]/",
                   local("cls").string() + "/.", web(remote("cls"))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct Case {
    const char* path;
    bool copied;
  };
  const Case cases[] = {{"a/tmp/x", false}, {"b/tmp/y", false}, {"c/tmp/z", true}, {"src/x.c", false},
                        {"src/x.h", false}, {"src/x.o", true},  {"v1/k", false},   {"vx/k", true}};
  for (const auto& c : cases) EXPECT_EQ(fs::exists(remote("cls") / c.path), c.copied) << c.path;
  EXPECT_EQ(Json::parse(r.out)["files"], 3);
}

// The dry run comes first on the same tree. It must change nothing, or the real run would not find
// its two entries to delete.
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
  // 9 B is the length of "<p>hi</p>". The two deletions are stale.html and the folder `old`, which
  // counts once together with the file in it.
  EXPECT_TRUE(dry.out.starts_with("would copy 1 file(s), 9 B, 2 to delete, ")) << dry.out;
  EXPECT_NE(dry.out.find("- web:" + remote("site/stale.html").string() + "\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(remote("site/stale.html")));

  auto r = p_.run({"--json", "cp", "--delete", "--exclude", "*.log", local("site").string() + "/.", web(remote("site"))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["deleted"], 2);
  EXPECT_EQ(read_file(remote("site/index.html")), "<p>hi</p>");
  EXPECT_FALSE(fs::exists(remote("site/stale.html")));
  EXPECT_FALSE(fs::exists(remote("site/old")));
  // A partial file of another copy is left alone, so that copy can still resume.
  EXPECT_TRUE(fs::exists(remote("site/.big.iso.pelk-part")));
  // An exclude also shields matching entries on the target from --delete, though the source has no
  // such file.
  EXPECT_TRUE(fs::exists(remote("site/keep.log")));
}

// The folder holds one plain file and four awkward entries: a good link, a broken link, a link to
// the folder itself and a pipe. Without --links the good link arrives as a second plain file,
// hence 2 files, and the other three are skipped with a reason each.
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
  // Searched as text, so the order of the skipped entries does not matter.
  const std::string skipped = result["skipped_paths"].dump();
  EXPECT_NE(skipped.find("dangling (broken symlink)"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("pipe (special file)"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("up (symlink loop)"), std::string::npos) << skipped;

  // With --links a link is made again, on a host and here alike.
  auto same = p_.run({"cp", "--links", web(remote("t")), "web:" + remote("t2").string()});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_TRUE(fs::is_symlink(remote("t2/alias.txt")));
  EXPECT_EQ(fs::read_symlink(remote("t2/alias.txt")), "real.txt");
  auto here = p_.run({"cp", "--links", web(remote("t")), local("t3").string()});
  ASSERT_EQ(here.exit_code, 0) << here.err;
  EXPECT_TRUE(fs::is_symlink(local("t3/alias.txt")));
  EXPECT_EQ(fs::read_symlink(local("t3/alias.txt")), "real.txt");
  // A broken link can be made again because only its target text is copied, while following it
  // failed above.
  EXPECT_EQ(fs::read_symlink(local("t3/dangling")), "missing.txt");
}

TEST_F(CopyEndToEnd, DownloadWithLinksMakesTheLinksAndKeepsFolderModes) {
  write_all(remote("tree/private/key.txt"), "secret");
  // Mode 700 differs from what a new folder usually gets, so the check below shows that the mode
  // was carried over.
  fs::permissions(remote("tree/private"), fs::perms::owner_all);
  fs::create_symlink("private/key.txt", remote("tree/key-link"));
  // A plain file stands where the link has to go.
  write_all(local("tree/key-link"), "a file the link replaces");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The second row runs on the result of the first, so it meets a link that is already right
  // instead of the plain file.
  const Case cases[] = {
      {"cp -l", {"cp", "-l", web(remote("tree")) + "/.", local("tree").string()}},
      {"download --links again", {"download", "--links", "web", remote("tree").string() + "/.", local("tree").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p_.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(local("tree/key-link")));
    EXPECT_EQ(fs::read_symlink(local("tree/key-link")), "private/key.txt");
    // Reading through the link works because its relative target was copied next to it.
    EXPECT_EQ(read_file(local("tree/key-link")), "secret");
    EXPECT_EQ(mode_of(local("tree/private")), fs::perms::owner_all);
    EXPECT_FALSE(has_part_file(local("tree")));
  }
}

TEST_F(CopyEndToEnd, LargeFilesResumeOnlyFromAMatchingPartialFile) {
  // 17 MiB and 123 bytes. With a matching 5 MiB partial file the run sends only the rest, 17825915
  // - 5242880 = 12583035 bytes.
  const std::string content = binary_bytes((17u << 20) + 123);
  write_all(local("big.bin"), content);
  struct Case {
    const char* name;
    std::string partial;
    int resumed;
  };
  std::string wrong = content.substr(0, 5u << 20);
  // Flips one bit and keeps the length, so only a comparison of content can tell this partial file
  // from a good one.
  wrong[100] = static_cast<char>(wrong[100] ^ 1);
  const Case cases[] = {{"matching prefix", content.substr(0, 5u << 20), 1}, {"changed prefix", wrong, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves a complete file here, which the second would find unchanged without
    // looking at the partial one.
    fs::remove(remote("big.bin"));
    write_all(remote(".big.bin.pelk-part"), c.partial);
    auto r = p_.run({"--json", "upload", "web", local("big.bin").string(), remote("big.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto result = Json::parse(r.out);
    EXPECT_EQ(result.value("resumed", 0), c.resumed);
    // With a changed prefix the whole file is sent again, so the byte count is the full size.
    EXPECT_EQ(result["bytes"], c.resumed ? content.size() - c.partial.size() : content.size());
    EXPECT_EQ(result["sha256"].get<std::string>().size(), 64u);
    // Compared as a plain condition, which keeps 17 MiB of bytes out of a failure message.
    EXPECT_TRUE(read_file(remote("big.bin")) == content);
    EXPECT_FALSE(fs::exists(remote(".big.bin.pelk-part")));
  }
}

// Source and target carry the same alias. The blank in "b b.txt" tries the quoting of names, and
// the old a.txt must be replaced.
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
  // --mode wins here over the mode of the file that was replaced.
  EXPECT_EQ(fs::status(remote("dst/a.txt")).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(has_part_file(remote("dst")));

  // A folder copied below itself would keep finding its own output, so it is refused as wrong
  // usage.
  auto into_itself = p_.run({"cp", web(remote("src")), web(remote("src/sub"))});
  EXPECT_EQ(into_itself.exit_code, 64) << into_itself.err;
  EXPECT_NE(into_itself.err.find("into itself"), std::string::npos) << into_itself.err;
  auto onto_itself = p_.run({"cp", web(remote("src/a.txt")), web(remote("src/a.txt"))});
  EXPECT_EQ(onto_itself.exit_code, 64) << onto_itself.err;
  // The refusal has to come before the file is opened for writing, or the source would be lost.
  EXPECT_EQ(read_file(remote("src/a.txt")), "alpha");
}

TEST_F(CopyEndToEnd, HostToHostRelaysThroughThisMachine) {
  // A second alias makes this a copy between two hosts, although both sets of paths are on this
  // machine.
  p_.add_host("other");
  write_all(remote("from/data.bin"), binary_bytes(300000));
  auto r = p_.run({"cp", web(remote("from/data.bin")), "other:" + remote("to/data.bin").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The same size gives the same bytes again, so this is the original content.
  EXPECT_EQ(read_file(remote("to/data.bin")), binary_bytes(300000));

  // The daemon writes one transfer event per copy.
  auto event = last_transfer_event(p_.path());
  // The event is read through the optional below, so a missing one has to end the test here.
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["src_hosts"], Json::array({"web"}));
  EXPECT_EQ((*event)["dst_host"], "other");
  EXPECT_EQ((*event)["ok"], true);
  EXPECT_EQ((*event)["bytes"], 300000);
}

TEST_F(CopyEndToEnd, ModesFollowTheSourceAndAReplacedFileKeepsItsOwn) {
  // `existing` is the mode of a file already at the target, empty when the target is new. `mode`
  // is the value for --mode, if given.
  struct Case {
    const char* name;
    bool up;
    fs::perms source;
    std::optional<fs::perms> existing;
    std::optional<std::string> mode;
    fs::perms expected;
  };
  using P = fs::perms;
  const P p644 = P::owner_read | P::owner_write | P::group_read | P::others_read;
  const P p600 = P::owner_read | P::owner_write;
  const P p755 = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  const P p664 = p644 | P::group_write;
  // The order of precedence: --mode first, then the mode of the file being replaced, then that of
  // the source. Special bits of the source survive on a new file. The last row would arrive as 644
  // under a creation mask of 022 if the mode were not set explicitly.
  const Case cases[] = {
      {"a replaced 600 file stays 600 on upload", true, p644, p600, std::nullopt, p600},
      {"a replaced 600 file stays 600 on download", false, p644, p600, std::nullopt, p600},
      {"a replaced 644 file stays 644 on upload", true, p600, p644, std::nullopt, p644},
      {"--mode wins over the replaced file", true, p644, p600, "640",
       P::owner_read | P::owner_write | P::group_read},
      {"a new file keeps setgid", true, p755 | P::set_gid, std::nullopt, std::nullopt, p755 | P::set_gid},
      {"a new file keeps setuid on download", false, p755 | P::set_uid, std::nullopt, std::nullopt, p755 | P::set_uid},
      {"a new file keeps the sticky bit", true, p755 | P::sticky_bit, std::nullopt, std::nullopt, p755 | P::sticky_bit},
      {"a new 664 file arrives 664 whatever the creation mask", true, p664, std::nullopt, std::nullopt, p664},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name for each row, so that a file left by one row is not the replaced file of the next.
    const std::string name = "m" + std::to_string(n++);
    const fs::path from = c.up ? local(name) : remote(name);
    const fs::path to = c.up ? remote("dst/" + name) : local("dst/" + name);
    write_all(from, "new content\n");
    // Set after the writing, because the creation mask decides the mode of a new file.
    fs::permissions(from, c.source);
    if (c.existing) {
      write_all(to, "old\n");
      fs::permissions(to, *c.existing);
    }
    std::vector<std::string> args = {"cp"};
    // The option has to come before the two paths that are added next.
    if (c.mode) args.insert(args.end(), {"--mode", *c.mode});
    args.push_back(c.up ? from.string() : web(from));
    args.push_back(c.up ? web(to) : to.string());
    auto r = p_.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(to), "new content\n");
    EXPECT_EQ(mode_of(to), c.expected);
  }
}

TEST_F(CopyEndToEnd, AFailedSmallFileLeavesNoPartialFileBehind) {
  // An immutable destination file refuses the rename over it, after the partial file was written.
  write_all(local("probe"), "x");
  // Setting the flag takes rights and a file system that support it. It is tried on a spare file
  // first, and the test is skipped where it fails.
  if (run_process({"chattr", "+i", local("probe").string()}).exit_code != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  // An immutable file cannot be deleted, so the flag must go before the temporary folder is
  // cleaned up.
  run_process({"chattr", "-i", local("probe").string()});
  struct Case {
    const char* name;
    bool up;
  };
  const Case cases[] = {{"upload", true}, {"download", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("f-") + c.name;
    const fs::path from = c.up ? local(name) : remote(name);
    const fs::path to = c.up ? remote("imm/" + name) : local("imm/" + name);
    write_all(from, "new content\n");
    write_all(to, "old\n");
    ASSERT_EQ(run_process({"chattr", "+i", to.string()}).exit_code, 0);
    auto r = p_.run({"cp", c.up ? from.string() : web(from), c.up ? web(to) : to.string()});
    // Cleared right after the run and before the checks, so the file can be removed whatever they
    // find.
    run_process({"chattr", "-i", to.string()});
    EXPECT_NE(r.exit_code, 0) << r.out;
    // The message has to name the step that failed, which shows that the copy got as far as the
    // rename.
    EXPECT_NE(r.err.find("rename"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(to), "old\n");
    EXPECT_FALSE(has_part_file(to.parent_path()));
  }
}

TEST_F(CopyEndToEnd, DeleteUnderSudoIsRefusedBeforeAnythingRemote) {
  // The port refuses: a refusal that tried to connect first would say so instead.
  HeldClosedPort closed;
  // --no-test, since nothing listens on the port and a trial connection would fail.
  auto added = p_.run({"host", "add", "sudoweb", "--host", "127.0.0.1", "--port", std::to_string(closed.port()),
                       "--user", "alice", "--no-test"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  write_all(local("site/a.txt"), "a");
  // The refusal must rest on the options alone, and its message must name another way to delete
  // with sudo.
  auto refused = p_.run({"cp", "--sudo", "--delete", local("site").string() + "/.", "sudoweb:/srv/site"});
  EXPECT_EQ(refused.exit_code, 64) << refused.err;
  EXPECT_NE(refused.err.find("--delete cannot be combined with --sudo on the destination"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("pelk exec HOST --sudo -- rm"), std::string::npos) << refused.err;

  // A root login never works through sudo: the copy runs, and its event says no sudo was used.
  auto r = p_.run({"cp", "--sudo", "--delete", local("site").string() + "/.", web(remote("site"))});
  // The outcome depends on who runs the test: as root the copy runs and deletes without sudo,
  // while any other user gets the same usage error as above.
  if (::geteuid() == 0) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(remote("site/a.txt")), "a");
    auto event = last_transfer_event(p_.path());
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["sudo"], false);
  } else {
    EXPECT_EQ(r.exit_code, 64) << r.err;
  }
}

// The warning takes three things together: an upload, a first line that starts with "#!", and a CR
// at the end of that line. Each of the last three rows lacks one of them. The second row shows
// that the CR counts even with no line feed after it.
TEST_F(CopyEndToEnd, AScriptWithCrlfLineEndingsIsCopiedWithAWarning) {
  struct Case {
    const char* name;
    std::string content;
    bool up;
    bool warned;
  };
  const Case cases[] = {
      {"CR LF script up", "#!/bin/sh\r\necho\r\n", true, true},
      {"CR LF script without a line feed up", "#!/bin/sh\r", true, true},
      {"LF script up", "#!/bin/sh\necho\n", true, false},
      {"CR LF text up", "hello\r\n", true, false},
      {"CR LF script down", "#!/bin/sh\r\necho\r\n", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "s" + std::to_string(n++) + ".sh";
    const fs::path from = c.up ? local(name) : remote(name);
    const fs::path to = c.up ? remote("out/" + name) : local("out/" + name);
    write_all(from, c.content);
    auto r = p_.run({"--json", "cp", c.up ? from.string() : web(from), c.up ? web(to) : to.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The warning changes nothing in the file: it arrives with its line ends as they were.
    EXPECT_EQ(read_file(to), c.content);
    // A result without the field counts as having no warnings.
    const Json warnings = Json::parse(r.out).value("warnings", Json::array());
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u) << r.out;
      EXPECT_EQ(warnings[0], from.string() + " has CRLF line endings: its #! line fails on Unix (\"required file not "
                                             "found\"); convert it to LF and copy again");
    } else {
      EXPECT_TRUE(warnings.empty()) << r.out;
    }
  }
}

TEST_F(CopyEndToEnd, FolderTimesFollowTheSourceAndUnchangedLinksStay) {
  write_all(local("src/a/f.txt"), "f");
  write_all(local("src/b/g.txt"), "g");
  fs::create_symlink("a/f.txt", local("src/l"));
  // One target folder exists and is empty, and the other holds a file to delete. That deletion
  // changes the folder's time, so the copied times must be set after it.
  fs::create_directories(remote("dst/a"));
  write_all(remote("dst/b/stale.txt"), "deleted by the copy");
  struct Dir {
    const char* name;
    time_t time;
  };
  // Each folder has a time of its own, so a mix-up between them would show. The empty name stands
  // for the top folder.
  const Dir dirs[] = {{"a", 1500000000}, {"b", 1500000100}, {"", 1500000200}};
  set_mtime(local("src/a/f.txt"), 1400000000);
  set_mtime(local("src/b/g.txt"), 1400000000);
  // Comes after the files and the link are made, since a new entry changes the time of the folder
  // it is in.
  for (const auto& d : dirs) set_mtime(local("src") / d.name, d.time);

  auto r = p_.run({"--json", "cp", "-l", "--delete", local("src").string() + "/.", web(remote("dst"))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["deleted"], 1);
  for (const auto& d : dirs) {
    SCOPED_TRACE(std::string("folder ") + d.name);
    EXPECT_EQ(mtime_of(remote("dst") / d.name), d.time);
  }
  // lstat looks at the link itself; stat would follow it to the file.
  struct stat link_before {};
  ASSERT_EQ(::lstat(remote("dst/l").c_str(), &link_before), 0);

  // Nothing changed: the link is left alone and the folders keep their times.
  auto again = p_.run({"--json", "cp", "-l", "--delete", local("src").string() + "/.", web(remote("dst"))});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const Json result = Json::parse(again.out);
  EXPECT_EQ(result.value("links", 0), 0) << again.out;
  EXPECT_EQ(result["files"], 0) << again.out;
  EXPECT_TRUE(result.value("changed", Json::array()).empty()) << again.out;
  struct stat link_after {};
  ASSERT_EQ(::lstat(remote("dst/l").c_str(), &link_after), 0);
  // The same inode means the link was not removed and made again.
  EXPECT_EQ(link_after.st_ino, link_before.st_ino);
  for (const auto& d : dirs) {
    SCOPED_TRACE(std::string("folder again ") + d.name);
    EXPECT_EQ(mtime_of(remote("dst") / d.name), d.time);
  }
}

TEST_F(CopyEndToEnd, FutureDatedFilesKeepTheirTimeAndAreNotSentAgain) {
  // `ahead` is how many seconds the source's time lies in the future.
  struct Case {
    const char* name;
    bool up;
    time_t ahead;
  };
  const Case cases[] = {
      {"an hour ahead, up", true, 3600},
      {"a year ahead, up", true, 365 * 86400},
      {"an hour ahead, down", false, 3600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "future" + std::to_string(n++);
    const fs::path from = c.up ? local(name) : remote(name);
    const fs::path to = c.up ? remote("later/" + name) : local("later/" + name);
    write_all(from, "from the future");
    // Taken once and kept, so the check of the target does not depend on how long the copy takes.
    const time_t when = ::time(nullptr) + c.ahead;
    set_mtime(from, when);
    // Both runs use the same command, so the second can only differ by what it finds at the
    // target.
    const std::vector<std::string> args = {"--json", "cp", c.up ? from.string() : web(from), c.up ? web(to) : to.string()};
    auto first = p_.run(args);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(Json::parse(first.out)["files"], 1);
    EXPECT_EQ(mtime_of(to), when);
    auto again = p_.run(args);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // A time ahead of the clock must not make the file look as if it were still being written, or
    // it would be sent on each run.
    EXPECT_EQ(Json::parse(again.out)["files"], 0) << again.out;
    EXPECT_EQ(Json::parse(again.out)["unchanged"], 1) << again.out;
  }
}

TEST_F(CopyEndToEnd, FailuresAreClearAndLeaveNothingUnderTheFinalName) {
  write_all(local("f.txt"), "x");
  write_all(remote("file"), "I am a file");
  fs::create_directories(local("dir"));
  fs::create_directories(remote("locked"));
  // Readable but not writable, so a file cannot be created in it except by root.
  fs::permissions(remote("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Codes separate what is missing (66) from what was asked wrongly (64). The rows share one set
  // of files, which works because each is refused without changing them.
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
      {"unclosed class in an exclude", {"cp", "--exclude", "[ab", local("f.txt").string(), web(remote("m"))}, 64,
       "--exclude '[ab': '[' opens a character class that is never closed with ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p_.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Root ignores permission bits, so the copy into the locked folder would succeed for it.
  if (::geteuid() != 0) {
    auto r = p_.run({"--json", "cp", local("f.txt").string(), web(remote("locked/f.txt"))});
    EXPECT_NE(r.exit_code, 0);
    // With --json the error is found on standard output, not on standard error.
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("retry with --sudo"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(remote("locked/f.txt")));
  }
  if (::geteuid() != 0) {
    fs::create_directories(local("shut"));
    fs::permissions(local("shut"), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = p_.run({"download", "web", remote("file").string(), local("shut/file").string()});
    EXPECT_EQ(r.exit_code, 125) << r.err;
    // A local failure names the partial file, the first thing created in the folder.
    EXPECT_NE(r.err.find("create " + local("shut/.file.pelk-part").string() + ": Permission denied"), std::string::npos)
        << r.err;
    // The target is on this machine, where --sudo would not help, so the hint given for a host
    // must not appear.
    EXPECT_EQ(r.err.find("--sudo"), std::string::npos) << r.err;
    // Opened again, or the temporary folder could not be emptied if anything were left in it.
    fs::permissions(local("shut"), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(local("shut/file")));
  }
  fs::permissions(remote("locked"), fs::perms::owner_all);
  // Three rows aimed at or below this file, and it must have come through them unchanged.
  EXPECT_EQ(read_file(remote("file")), "I am a file");
}


// A folder of many files going where nothing stands travels in one stream; it must arrive exactly as
// the file-by-file copy into an existing folder leaves it, with the same digest and warnings, and
// be found unchanged afterwards.
TEST_F(CopyEndToEnd, AFreshTreeOfManyFilesArrivesAsAFileByFileCopyLeavesIt) {
  // The sizes run from 0 to 139 * 31 = 4309 bytes. Since 4 and 9 have no common factor, 140 files
  // reach each of the 36 pairs of folders. With the 4 folders above them and `app` itself that
  // makes the 41 folders expected below.
  for (int i = 0; i < 140; ++i) {
    write_all(local(fmt::format("app/m{}/n{}/f{:03}.txt", i % 4, i % 9, i)), std::string(static_cast<std::size_t>(i * 31), 'x'));
  }
  // The 141st file, and the source of the one warning that both ways of copying must give.
  write_all(local("app/crlf.sh"), "#!/bin/sh\r\necho\r\n");
  fs::permissions(local("app/crlf.sh"), fs::perms::owner_all);
  // A folder mode out of the ordinary, so the comparison of the two results covers folder modes
  // too.
  fs::permissions(local("app/m1"), fs::perms::owner_all);
  // An hour old, so that the copy again below finds everything unchanged by size and time alone.
  const time_t hour_ago = ::time(nullptr) - 3600;
  for (const auto& entry : fs::recursive_directory_iterator(local("app"))) set_mtime(entry.path(), hour_ago);
  // The walk above does not visit the folder it starts from.
  set_mtime(local("app"), hour_ago);
  // The existing `app` is what sends the second copy file by file; `fresh` does not exist yet.
  fs::create_directories(remote("plain/app"));
  struct Case {
    const char* name;
    fs::path to;
  } cases[] = {{"fresh", remote("fresh")}, {"file by file", remote("plain")}};
  std::vector<Json> results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = p_.run({"--json", "cp", local("app").string(), web(c.to) + "/"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    results.push_back(Json::parse(up.out));
    EXPECT_EQ(results.back()["files"], 141);
    EXPECT_EQ(results.back()["warnings"].size(), 1u) << up.out;
  }
  // The digests are compared next, and two missing ones would pass as equal.
  ASSERT_TRUE(results[0].contains("tree_sha256")) << results[0].dump();
  EXPECT_EQ(results[0]["tree_sha256"], results[1]["tree_sha256"]);
  EXPECT_EQ(results[0]["bytes"], results[1]["bytes"]);
  EXPECT_EQ(results[0]["dirs"], 41);
  // Compares what actually arrived, beyond what the two runs reported about themselves.
  EXPECT_EQ(snapshot(remote("fresh/app")), snapshot(remote("plain/app")));
  EXPECT_FALSE(has_part_file(remote("fresh")));

  auto again = p_.run({"--json", "cp", local("app").string(), web(remote("fresh")) + "/"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Json::parse(again.out)["files"], 0);
  EXPECT_EQ(Json::parse(again.out)["unchanged"], 141);

  // `back` does not exist, so it becomes the copy of `app` itself, with no `app` folder inside.
  // This tries the way down with a fresh target too.
  auto down = p_.run({"--json", "cp", web(remote("fresh/app")), local("back").string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(Json::parse(down.out)["files"], 141);
  // The digest must survive the round trip: up, then down, and still that of the first copy.
  EXPECT_EQ(Json::parse(down.out)["tree_sha256"], results[0]["tree_sha256"]);
  EXPECT_EQ(snapshot(local("back")), snapshot(remote("fresh/app")));
  EXPECT_FALSE(has_part_file(local("back")));
}

}  // namespace
}  // namespace pelk::test
