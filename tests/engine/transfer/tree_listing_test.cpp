// A side's whole tree in one listing: every folder it gives is what SFTP lists there (checked against
// a real sshd) or what this machine's own listing of the folder gives, odd names and entries
// included; output it cannot take exactly is refused.
#include "engine/transfer/tree_listing.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "engine/exec/admitted_exec.h"
#include "engine/exec/exec_channel.h"
#include "engine/server_engine.h"
#include "engine/transfer/copy_paths.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

// Makes two listings comparable as text. The entries come by value, so sorting them by name leaves
// the caller's order alone. A folder's size is written as 0 and so plays no part; a missing mode
// or time also prints as 0.
std::string entries_text(FolderEntries entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, meta] : entries) {
    out += fmt::format("[{}] kind {} mode {:o} size {} time {} link {}\n", name, static_cast<int>(meta.kind),
                       meta.mode.value_or(0), meta.kind == EntryKind::Dir ? 0 : meta.size, meta.mtime.value_or(0),
                       meta.is_link);
  }
  return out;
}

TEST(TreeListingOutput, FoldersAreKeyedAsTheWalkJoinsThemAndOddOutputIsRefused) {
  using namespace std::string_literals;
  // Each record is type, octal bits, size, time and path, ended by a NUL. The path runs up to that
  // NUL, so it may hold spaces and line feeds. The `s` suffix matters: without it the string would
  // stop at the first NUL.
  const std::string output =
      "d 755 4096 1700000000.5 a\0"
      "f 644 3 1700000001.0 a/x y\0"
      "l 777 5 1700000002.0 a/link\0"
      "d 700 4096 1700000003.0 a/b\0"
      "f 4755 9 1700000004.25 a/b/line\nbreak\0"
      "p 600 0 1700000005.0 fifo\0"s;
  const auto folders = parse_tree_listing(output, "/srv/t", PathRule::Posix);
  ASSERT_TRUE(folders);
  // The root has a key although no record names it; the fifo and the link get none.
  ASSERT_EQ(folders->size(), 3u);
  // Times lose their fraction: 1700000000.5 becomes 1700000000.
  EXPECT_EQ(entries_text(folders->at("/srv/t")), "[a] kind 1 mode 755 size 0 time 1700000000 link false\n"
                                                 "[fifo] kind 3 mode 600 size 0 time 1700000005 link false\n");
  EXPECT_EQ(entries_text(folders->at("/srv/t/a")), "[b] kind 1 mode 700 size 0 time 1700000003 link false\n"
                                                   "[link] kind 4 mode 777 size 5 time 1700000002 link true\n"
                                                   "[x y] kind 0 mode 644 size 3 time 1700000001 link false\n");
  // The bits above 0777 are kept, and the line feed stays part of the name.
  EXPECT_EQ(entries_text(folders->at("/srv/t/a/b")), "[line\nbreak] kind 0 mode 4755 size 9 time 1700000004 link false\n");

  // A time SFTP cannot carry leaves its folder to SFTP; the rest stays.
  const auto odd_time = parse_tree_listing("d 755 1 1.0 a\0f 644 1 -5.0 a/old\0f 644 1 2.0 top\0"s, "r", PathRule::Posix);
  ASSERT_TRUE(odd_time);
  // The folder is left out altogether, not given with the old entry missing, so its absence shows
  // that it still has to be listed.
  EXPECT_FALSE(odd_time->contains("r/a"));
  EXPECT_TRUE(odd_time->contains("r"));

  // One bad record refuses the whole output, since a listing with a gap would pass for a smaller
  // tree.
  const std::string damaged[] = {
      "f 644 3 1700000001.0 cut off"s,                 // no NUL: the output ended early
      "f 6x4 3 1700000001.0 x\0"s,                     // not octal
      "f 644 3 x\0"s,                                  // a field missing
      "f 644 3 1700000001.0 nowhere/x\0"s,             // an entry of a folder never listed
      "ff 644 3 1700000001.0 x\0"s,                    // not a type
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_tree_listing(text, "r", PathRule::Posix));
  }
}

// Each folder as its own listing gives it on `side`, as text (an error as its message).
asio::awaitable<std::map<std::string, std::string>> each_listed(Side side, const std::vector<std::string>& folders) {
  std::map<std::string, std::string> by_folder;
  for (const auto& folder : folders) {
    auto listing = list_dir(side, folder, false, nullptr);
    auto listed = co_await std::move(listing);
    // An error is kept as text that no listing can equal, so the comparison fails and shows the
    // reason.
    by_folder[folder] = listed ? entries_text(*listed) : "error " + listed.error().message;
  }
  co_return by_folder;
}

// The tree holds exactly the listed folders, each with the same entries.
void expect_same_folders(const TreeFolders& tree, const std::map<std::string, std::string>& one_by_one) {
  // The loop below finds folders that are missing or differ; the count finds extra ones, such as a
  // link that was entered.
  EXPECT_EQ(tree.size(), one_by_one.size());
  for (const auto& [folder, text] : one_by_one) {
    SCOPED_TRACE(folder);
    // Ends this helper before `at` would throw on a missing key.
    ASSERT_TRUE(tree.contains(folder));
    EXPECT_EQ(entries_text(tree.at(folder)), text);
  }
}

class TreeListingOnAHost : public test::ServerEngineTest {
 protected:
  test::TempDir dir_{"pelk-tree-listing"};
};

// The host is this machine, so the tree is made with local calls and then read twice over one
// connection: by the listing script and folder by folder over SFTP. Both must agree.
TEST_F(TreeListingOnAHost, EveryFolderIsWhatSftpListsThere) {
  const fs::path root = dir_.path() / "t";
  fs::create_directories(root / "a b/c");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "private");
  std::ofstream(root / "a b/c/line\nbreak") << "lf";
  std::ofstream(root / "a b/-dash") << "dash";
  std::ofstream(root / "top.txt") << "top";
  std::ofstream(root / "private/secret") << "s";
  fs::permissions(root / "private", fs::perms::owner_all);
  // The set-user-id bit shows whether bits above 0777 come through the script as they do over
  // SFTP.
  fs::permissions(root / "top.txt", static_cast<fs::perms>(04755));
  fs::create_symlink("top.txt", root / "link");
  fs::create_symlink("nowhere", root / "a b/broken");
  // This link leads to a folder but is not among `folders`, so a listing that followed it would
  // give one folder too many.
  fs::create_directory_symlink("a b", root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365);
  // Set after the content is written, since writing would bring the time back to now.
  fs::last_write_time(root / "a b/-dash", future);

  struct Out {
    // Stays in place when no connection is made, so the check after the run fails with this text.
    Result<std::string> output = fail(ErrorCode::Daemon, "not run");
    std::map<std::string, std::string> by_sftp;
  };
  const std::vector<std::string> folders = {root.string(), (root / "a b").string(), (root / "a b/c").string(),
                                            (root / "empty").string(), (root / "private").string()};
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return o;
    // `sh -c` lets the script run under sh whatever login shell the account has.
    auto running = exec_capture_checked(channel_source(*conn), wrap_in_sh_c(tree_listing_script(root.string())),
                                        std::chrono::seconds(60));
    o.output = co_await std::move(running);
    auto opening = open_remote_side("web", *conn, false);
    auto side = co_await std::move(opening);
    if (side) {
      auto listing = each_listed(side->get(), folders);
      o.by_sftp = co_await std::move(listing);
      // The SFTP session is closed while its connection is still open; the pool closes that next.
      co_await (*side)->sftp->close();
    }
    home_.engine->pool->close_all();
    co_return o;
  });
  ASSERT_TRUE(out.output) << out.output.error().message;
  // The root must be the same text the script was given, as it begins each key that is compared
  // with `folders`.
  const auto parsed = parse_tree_listing(*out.output, root.string(), PathRule::Posix);
  ASSERT_TRUE(parsed);
  // If the SFTP side did not open, the map is empty and the test stops here.
  ASSERT_EQ(out.by_sftp.size(), folders.size());
  expect_same_folders(*parsed, out.by_sftp);
}

// This machine's tree in one job: each folder as its own listing gives it, links left as links
// (never entered), and nothing below an excluded folder.
TEST(TreeListingHere, EveryFolderIsWhatItsOwnListingGivesAndExcludedFoldersAreNotEntered) {
  test::TempDir dir{"pelk-tree-here"};
  const fs::path root = dir.path() / "t";
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "node_modules/deep");
  fs::create_directories(root / "empty");
  std::ofstream(root / "a/b/f.txt") << "f";
  std::ofstream(root / "a/line\nbreak") << "lf";
  std::ofstream(root / "node_modules/deep/x.js") << "x";
  fs::create_directory_symlink("a", root / "dirlink");
  fs::create_symlink("nowhere", root / "broken");
  // The pattern keeps the walk out of node_modules, yet the folder itself must still show among
  // the root's entries: the root is compared with its own listing, which knows no exclusions.
  const auto listed = list_tree_here(root.string(), {"node_modules/"});
  ASSERT_TRUE(listed);
  // Neither node_modules, its subfolder nor the link to `a` is named here, so a key for one of
  // them would break the count of four.
  const std::vector<std::string> folders = {root.string(), (root / "a").string(), (root / "a/b").string(),
                                            (root / "empty").string()};
  const auto one_by_one = test::run_io<std::map<std::string, std::string>>(
      [&](asio::io_context&) { return each_listed(nullptr, folders); });
  expect_same_folders(*listed, one_by_one);
  // The flag is set before the call, so the same tree that was just listed must now give a
  // failure, not a partial result.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(list_tree_here(root.string(), {}, &stop));
}

}  // namespace
}  // namespace pelk::transfer
