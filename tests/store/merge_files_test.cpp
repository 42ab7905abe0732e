/*
 * Exercises the routines that bring one data folder's files into another: audit trails,
 * known_hosts files, folder trees and single files. The fixture supplies a fresh source and target
 * folder; a test writes files into them, runs a merge or copy, then compares the returned count or
 * error and the bytes in the target. The cases hold to shared rules: what the target already has
 * stays, a dry run writes nothing, a second run adds nothing, and a target file that cannot be
 * read ends in an Io error with the files left as they were.
 */
#include "store/merge_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/log/audit_log.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

// Doubled braces are literal ones to fmt. The minute goes into the timestamp unchecked, so keep it
// from 0 to 59; the action is what tells two lines of the same minute apart.
std::string audit_line(int minute, std::string_view action) {
  return fmt::format(R"({{"ts":"2026-03-01T10:{:02}:00.000+00:00","action":"{}","ok":true}})", minute, action);
}

std::string lines_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A file replaced by renaming a new one over it gets another inode even when the bytes are equal,
// so comparing inodes shows a rewrite that comparing contents would miss.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_ino;
}

class MergeFilesTest : public ::testing::Test {
 protected:
  TempDir source_tmp{"pelk-src"};
  TempDir target_tmp{"pelk-dst"};
  // Built from target_tmp's path, so it has to be declared after it: members are initialised in
  // the order of their declaration.
  DataDir target{target_tmp.path()};
};

TEST(AuditLineTime, ReadsTsAsAnInstantElseTheEpoch) {
  struct Case {
    std::string line;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // 02:00:10 at +02:00 is 00:00:10 UTC, hence 10 seconds, and .250 is 250'000'000 nanoseconds. A
  // line without a usable time gives zero instead of an error, which is what sorts it ahead of
  // dated lines in a merge.
  const Case cases[] = {
      {R"({"ts":"1970-01-01T00:00:10.250Z","action":"x","ok":true})", 10, 250'000'000},
      {R"({"ts":"1970-01-01T02:00:10.000+02:00"})", 10, 0},  // offsets respected
      {R"({"action":"x","ok":true})", 0, 0},                 // no ts
      {R"({"ts":12})", 0, 0},                                // not a string
      {R"({"ts":"yesterday"})", 0, 0},                       // not RFC 3339
      {R"(["ts","1970-01-01T00:00:10Z"])", 0, 0},            // not an object
      {"not json at all", 0, 0},
      {"{\"ts\":\"1970-01-01T00:00:10Z\",\"x\":\"\xff\"}", 0, 0},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto t = audit_line_time(c.line);
    EXPECT_EQ(t.secs, c.secs) << c.line;
    EXPECT_EQ(t.nanos, c.nanos) << c.line;
  }
}

TEST_F(MergeFilesTest, AuditMergeAddsOnlyNewLinesInTimeOrderAndDropsTheOlderGeneration) {
  std::vector<std::string> shared;
  // i % 60 wraps, so t60 to t99 use minutes 0 to 39 again and the 100 lines are not in time order
  // as written. The is_sorted check below therefore also shows that the target's own lines are put
  // in order.
  for (int i = 0; i < 100; ++i) shared.push_back(audit_line(i % 60, fmt::format("t{}", i)));
  // The target keeps its older half in audit.1.jsonl, as after a rotation.
  target_tmp.write("audit.1.jsonl", lines_text({shared.begin(), shared.begin() + 40}));
  target_tmp.write("audit.jsonl", lines_text({shared.begin() + 40, shared.end()}) + "\n   \n");
  std::vector<std::string> incoming = shared;
  for (int i = 0; i < 5; ++i) incoming.push_back(audit_line(i * 10 + 5, fmt::format("new{}", i)));
  source_tmp.write("audit.jsonl", lines_text(incoming));

  auto added = merge_audit_logs(source_tmp.path(), target);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 5u);
  // The older generation's 40 lines are now in audit.jsonl. Were the file left beside it, they
  // would be read twice and the total would be 145, not 105.
  EXPECT_FALSE(std::filesystem::exists(target_tmp / "audit.1.jsonl"));
  auto merged = read_audit_lines(target_tmp.path());
  ASSERT_EQ(merged.size(), 105u);
  EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(),
                             [](const auto& a, const auto& b) { return audit_line_time(a) < audit_line_time(b); }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::count(merged.begin(), merged.end(), incoming[100 + i]), 1) << i;
  }

  // A second run finds everything present and writes nothing.
  const auto inode = inode_of(target.audit_log_path());
  auto again = merge_audit_logs(source_tmp.path(), target);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(inode_of(target.audit_log_path()), inode);
}

TEST_F(MergeFilesTest, AuditMergeOrdersUndatedFirstAndTheTargetFirstOnEqualTimes) {
  const std::string ours = audit_line(5, "ours");
  const std::string theirs_same_time = audit_line(5, "theirs");
  const std::string undated = R"({"action":"old","ok":true})";
  const std::string bad_ts = R"({"ts":"soon","action":"older","ok":true})";
  const std::string later = audit_line(7, "later");
  // The target's file has CRLF line ends and a torn line that is not UTF-8; the torn line is kept
  // (undated, it sorts first, ahead of the source's undated lines).
  const std::string torn = "{\"ts\":\"2026-03-01T10:09:00.000+00:00\",\"action\":\"\xc3";
  target_tmp.write("audit.jsonl", ours + "\r\n" + torn + "\r\n");
  source_tmp.write("audit.1.jsonl", later + "\n");
  source_tmp.write("audit.jsonl", theirs_same_time + "\n" + undated + "\n" + bad_ts + "\n");

  auto added = merge_audit_logs(source_tmp.path(), target);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 4u);
  // CRLF line ends come out as plain line feeds. Equal times keep their order of arrival: undated
  // before bad_ts as in the source, and ours before theirs_same_time because the target's lines go
  // in first.
  EXPECT_EQ(target_tmp.read("audit.jsonl"), lines_text({torn, undated, bad_ts, ours, theirs_same_time, later}));
}

TEST_F(MergeFilesTest, AuditDryRunCountsAndWritesNothing) {
  target_tmp.write("audit.1.jsonl", audit_line(1, "a") + "\n");
  target_tmp.write("audit.jsonl", audit_line(2, "b") + "\n");
  // The line "a" is already in the target's older generation, so it is not new. That leaves the
  // two equal "c" lines, which are compared with the target's lines and not with each other: 2.
  source_tmp.write("audit.jsonl", audit_line(1, "a") + "\n" + audit_line(3, "c") + "\n" + audit_line(3, "c") + "\n");
  auto added = merge_audit_logs(source_tmp.path(), target, {.dry_run = true});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);  // equal incoming lines are all kept
  EXPECT_EQ(target_tmp.read("audit.1.jsonl"), audit_line(1, "a") + "\n");
  EXPECT_EQ(target_tmp.read("audit.jsonl"), audit_line(2, "b") + "\n");
}

TEST_F(MergeFilesTest, AuditMergeWaitsForWritersAndNeverReplacesWhatItCannotRead) {
  const std::string before = audit_line(2, "b") + "\n";
  target_tmp.write("audit.jsonl", before);
  source_tmp.write("audit.jsonl", audit_line(3, "c") + "\n");
  {
    // An append in progress holds the lock: the merge must not read and replace the file now.
    auto writer = AuditLogLock::acquire(target.root);
    ASSERT_TRUE(writer);
    auto busy = merge_audit_logs(source_tmp.path(), target, {.lock_wait_ms = 20});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, ErrorCode::Busy);
    EXPECT_EQ(busy.error().message, "lock busy: " + (target_tmp / "audit.lock").string());
    EXPECT_EQ(target_tmp.read("audit.jsonl"), before);
  }
  // An older generation that exists but cannot be read would be lost with the rewrite.
  std::filesystem::create_directory(target_tmp / "audit.1.jsonl");
  auto blocked = merge_audit_logs(source_tmp.path(), target);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::Io);
  EXPECT_EQ(target_tmp.read("audit.jsonl"), before);
}

TEST_F(MergeFilesTest, CountRecordLinesSkipsBlanksAndUnreadableFiles) {
  // Five lines: "a" with a carriage return, an empty one, one of spaces and a tab, "b", and "c"
  // without a line feed. The two blank ones do not count, the unfinished last one does.
  auto file = target_tmp.write("audit.jsonl", "a\r\n\n   \t\nb\nc");
  EXPECT_EQ(count_record_lines(file), 3u);
  EXPECT_EQ(count_record_lines(target_tmp / "missing"), 0u);
}

TEST_F(MergeFilesTest, KnownHostsAppendsOnlyMissingNonBlankLines) {
  struct Case {
    const char* name;
    std::optional<std::string> target;  // none: no file
    std::string source;
    bool dry_run;
    std::string expected;  // the target afterwards ("" with no target and nothing to add: no file)
  };
  // Lines are compared without their line end but otherwise byte for byte: "a key1\r\n" matches "a
  // key1", while two trailing spaces make a different line. A target that lacks its final line
  // feed gets one first, or the new line would run into "b key2".
  const Case cases[] = {
      {"no final line feed", "a key1\nb key2", "c key3\n", false, "a key1\nb key2\nc key3\n"},
      {"trailing spaces differ", "a key1\n", "a key1  \n", false, "a key1\na key1  \n"},
      {"blank lines never added", "a key1\n", "\n   \r\na key1\r\n\t\n", false, "a key1\n"},
      {"missing target", std::nullopt, "a key1\n\nb key2\n", false, "a key1\nb key2\n"},
      {"dry run", "a key1\n", "b key2\n", true, "a key1\n"},
      {"empty target", "", "b key2\n", false, "b key2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each row, so that no row sees a known_hosts file left by the one before.
    TempDir src, dst;
    auto source = src.write("known_hosts", c.source);
    auto target_file = dst / "known_hosts";
    if (c.target) dst.write("known_hosts", *c.target);
    ASSERT_TRUE(merge_known_hosts(source, target_file, c.dry_run));
    EXPECT_EQ(read_file(target_file), c.expected);
  }
}

TEST_F(MergeFilesTest, KnownHostsLeavesAnUnreadableTargetAlone) {
  auto source = source_tmp.write("known_hosts", "a key1\n");
  // A missing source is a success with nothing to add, and it must not leave an empty target file
  // behind.
  EXPECT_TRUE(merge_known_hosts(source_tmp / "missing", target.own_known_hosts_path(), false));
  EXPECT_FALSE(std::filesystem::exists(target.own_known_hosts_path()));

  std::filesystem::create_directory(target.own_known_hosts_path());
  auto r = merge_known_hosts(source, target.own_known_hosts_path(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Io);
  EXPECT_TRUE(std::filesystem::is_directory(target.own_known_hosts_path()));
}

TEST_F(MergeFilesTest, TreeCopySkipsExistingAndLockFilesAtAnyDepth) {
  source_tmp.write("jobs/a.json", "a");
  source_tmp.write("jobs/deep/b.json", "b");
  source_tmp.write("jobs/deep/c.json", "theirs");
  source_tmp.write("jobs/deep/job.lock", "");
  source_tmp.write("jobs/top.lock", "");
  target_tmp.write("jobs/deep/c.json", "ours");

  // The dry run has to come first: once the real run has copied a.json and b.json, a dry run would
  // find both present and count 0.
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    std::vector<std::string> skipped;
    auto n = copy_tree_into(source_tmp / "jobs", target_tmp / "jobs", {.dry_run = dry, .skipped = &skipped}, "jobs");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    // Existing files and lock files are passed over without a note. Notes are for entries such as
    // links and pipes, which the next test covers.
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(std::filesystem::exists(target_tmp / "jobs/a.json"), !dry);
    EXPECT_EQ(std::filesystem::exists(target_tmp / "jobs/deep/b.json"), !dry);
  }
  EXPECT_EQ(target_tmp.read("jobs/deep/c.json"), "ours");
  EXPECT_FALSE(std::filesystem::exists(target_tmp / "jobs/deep/job.lock"));
  EXPECT_FALSE(std::filesystem::exists(target_tmp / "jobs/top.lock"));

  auto again = copy_tree_into(source_tmp / "jobs", target_tmp / "jobs", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  auto missing = copy_tree_into(source_tmp / "none", target_tmp / "none", {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  EXPECT_FALSE(std::filesystem::exists(target_tmp / "none"));
}

TEST_F(MergeFilesTest, TreeCopyFollowsNoLinkOutOfTheSourceAndNotesWhatItLeaves) {
  TempDir elsewhere;
  elsewhere.write("secret", "not part of the old folder");
  elsewhere.write("dir/inner", "nor this");
  source_tmp.write("keys/id_ed25519", "key");
  std::filesystem::create_symlink(elsewhere / "secret", source_tmp / "keys" / "file_link");
  std::filesystem::create_symlink(elsewhere / "dir", source_tmp / "keys" / "dir_link");
  // Opening a FIFO to read blocks until something opens it to write, so a copy that did not check
  // the file type first would hang here.
  ASSERT_EQ(mkfifo((source_tmp / "keys" / "pipe").c_str(), 0600), 0);

  std::vector<std::string> skipped;
  // The last argument is the prefix of each note, which turns dir_link into keys/dir_link.
  auto n = copy_tree_into(source_tmp / "keys", target_tmp / "keys", {.skipped = &skipped}, "keys");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  // Directory iteration has no specified order, so the notes are sorted before they are compared.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"keys/dir_link: symbolic link, left in the old folder",
                                               "keys/file_link: symbolic link, left in the old folder",
                                               "keys/pipe: not a regular file, left in the old folder"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target_tmp / "keys"), {}), 1);
}

TEST_F(MergeFilesTest, FileCopyMakesParentsAndNamesBothEndsOnFailure) {
  auto source = source_tmp.write("outputs/x.out", "output");
  auto dest = target_tmp / "outputs" / "a" / "b" / "x.out";
  auto copied = copy_file_into(source, dest, true);
  ASSERT_TRUE(copied);
  // A dry run must not create the parent folders either; the real copy below makes both missing
  // levels, a and b.
  EXPECT_FALSE(std::filesystem::exists(target_tmp / "outputs" / "a"));  // dry run

  copied = copy_file_into(source, dest, false);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(*copied);
  EXPECT_EQ(read_file(dest), "output");

  auto failed = copy_file_into(source_tmp / "outputs", target_tmp / "folder.copy", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Io);
  EXPECT_EQ(failed.error().message, fmt::format("copy {} -> {}: not a regular file", (source_tmp / "outputs").string(),
                                                (target_tmp / "folder.copy").string()));
}

}  // namespace
}  // namespace pelk
