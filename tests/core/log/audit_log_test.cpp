/*
 * Checks the audit log from a single record to the whole file: a record becomes one JSON line, a
 * strict parser takes that line back, appends add it to audit.jsonl, and the tail is read back
 * across audit.jsonl and its one older generation, audit.1.jsonl. The line tests work on strings
 * alone, while the file tests use a fresh temporary directory as the data directory and often
 * write the files directly, to set up states that appending would not give. Appends, rotation and
 * whole-file replacement share one lock, and the last tests check what that lock promises between
 * threads.
 */
#include "core/log/audit_log.h"

#include <latch>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// The fixed timestamp makes each written line predictable to the byte, so tests can compare whole
// files. The flag ok is left at its default, which the expected lines below show to be true.
AuditRecord record(const std::string& action, std::optional<std::string> host = std::nullopt) {
  AuditRecord r;
  r.ts = "2026-10-30T11:39:08.123+08:00";
  r.action = action;
  r.host = std::move(host);
  return r;
}

// Counts line feeds, so an unterminated last line does not count: "a\nb" gives 1.
std::size_t count_lines(const fs::path& p) {
  std::string t = test::read_file(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

// Whole lines are compared, which pins the order of the keys as well as their values. An optional
// field that is unset loses its key altogether instead of being written as null, while ok is
// written whether true or false.
TEST(AuditLine, WriterOrderAndOmissions) {
  EXPECT_EQ(*audit_record_line(record("exec")), R"({"ts":"2026-10-30T11:39:08.123+08:00","action":"exec","ok":true})"
                                                "\n");
  AuditRecord r = record("exec", "web");
  r.exit_code = -2;
  EXPECT_EQ(*audit_record_line(r),
            R"({"ts":"2026-10-30T11:39:08.123+08:00","action":"exec","host":"web","exit_code":-2,"ok":true})"
            "\n");
  AuditRecord full = record("file_write", "db");
  full.tool = "kob";
  full.command = "echo \"hi\"\n";
  full.target = "/etc/x";
  full.exit_code = 0;
  full.duration_ms = 1234;
  full.ok = false;
  full.error = "refusé";
  // The largest value of 32 unsigned bits; the reader test below refuses the next one, 4294967296.
  full.client_pid = 4294967295u;
  full.client_cwd = "/home/u";
  EXPECT_EQ(*audit_record_line(full),
            R"({"ts":"2026-10-30T11:39:08.123+08:00","tool":"kob","action":"file_write","host":"db",)"
            R"("command":"echo \"hi\"\n","target":"/etc/x","exit_code":0,"duration_ms":1234,"ok":false,)"
            R"("error":"refusé","client_pid":4294967295,"client_cwd":"/home/u"})"
            "\n");
  std::string line = *audit_record_line(full);
  // The line feed is part of what the writer returns, so it comes off before the parse. Comparing
  // whole records then shows that no field is lost or altered on the way.
  line.pop_back();
  EXPECT_EQ(parse_audit_line(line), full);

  AuditRecord fresh = new_audit_record("session_open");
  EXPECT_EQ(fresh.action, "session_open");
  EXPECT_TRUE(fresh.ok);
  // Ten characters of date, the T, twelve of time with milliseconds and six of offset make 29, as
  // in the fixed timestamp above.
  EXPECT_EQ(fresh.ts.size(), 29u);
}

// The parser is lenient about layout and strict about known fields. Key order, outer spaces,
// unknown keys (even repeated ones) and null in an optional field are accepted. A known key given
// twice, a missing or null ok, a wrong type, text after the object and a blank line each cost the
// whole record.
TEST(AuditLine, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* line;
    bool valid;
  };
  // The number cases sit at the edges of their ranges: exit_code takes the lowest signed 64-bit
  // value but not 9223372036854775808, one above the highest, client_pid ends at 4294967295, and
  // duration_ms may not be negative.
  const Case cases[] = {
      {R"({"ts":"t","action":"a","ok":true})", true},
      {R"(  { "ok" : false , "action":"a", "ts":"anything", "extra":{"x":[1,2]} }  )", true},
      {R"({"ts":"t","action":"a","ok":true,"host":null,"exit_code":null})", true},
      {R"({"ts":"t","action":"a","ok":true,"extra":1,"extra":2})", true},
      {R"({"ts":"t","action":"a","ok":true,"exit_code":-9223372036854775808})", true},
      {R"({"ts":"t","action":"a"})", false},
      {R"({"ts":"t","action":"a","ok":null})", false},
      {R"({"ts":"t","action":"a","action":"b","ok":true})", false},
      {R"({"ts":"t","action":"a","ok":true,"duration_ms":-1})", false},
      {R"({"ts":"t","action":"a","ok":true,"client_pid":4294967296})", false},
      {R"({"ts":"t","action":"a","ok":true,"exit_code":1.5})", false},
      {R"({"ts":"t","action":"a","ok":true,"exit_code":9223372036854775808})", false},
      {R"({"ts":"t","action":"a","ok":"yes"})", false},
      {R"({"ts":1,"action":"a","ok":true})", false},
      {R"({"ts":"t","action":"a","ok":true,"host":["h"]})", false},
      {R"({"ts":"t","action":"a","ok":true} x)", false},
      {R"({"ts":"t","action":"a","ok":true)", false},
      {R"(["ts"])", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_audit_line(c.line).has_value(), c.valid) << c.line;
  // The keys stand in another order than the writer's, so the values can only be right if fields
  // are matched by name.
  auto r = parse_audit_line(R"({"ok":false,"host":"web","ts":"x","action":"exec","tool":"kob","exit_code":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tool, "kob");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->ok);
}

// The test framework builds a new fixture for each test, so no test sees the log files of another.
class AuditLogTest : public ::testing::Test {
 protected:
  test::TempDir data;
  fs::path current() const { return data / "audit.jsonl"; }
  fs::path previous() const { return data / "audit.1.jsonl"; }
  // Numbers the actions from 0 in the order they are appended, so append_n(3, "new") leaves new0,
  // new1 and new2, and an expected list shows order and losses at once.
  void append_n(int n, const std::string& prefix, std::optional<std::string> host = std::nullopt) {
    for (int i = 0; i < n; ++i) append_audit_record(data.path(), record(prefix + std::to_string(i), host));
  }
  std::vector<std::string> actions(const std::vector<AuditRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.action);
    return out;
  }
};

// The size is judged before the append, and only a file already above the limit is rotated. At
// exactly 10,485,760 bytes the record "a" still goes in and takes the file over; the next append,
// "b", finds it too large, moves it aside and starts a new file.
TEST_F(AuditLogTest, RotatesOnlyAboveTenMiB) {
  const auto limit = 10'485'760;
  data.write("audit.jsonl", "");
  // Growing the file is enough, since size alone decides and no real records are needed.
  fs::resize_file(current(), limit);
  append_audit_record(data.path(), record("a"));
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_GT(fs::file_size(current()), static_cast<std::uintmax_t>(limit));
  // An older generation is already in place, so the rotation has to replace it. The size check
  // afterwards tells the moved file from this short one.
  data.write("audit.1.jsonl", "old generation\n");
  append_audit_record(data.path(), record("b"));
  EXPECT_GT(fs::file_size(previous()), static_cast<std::uintmax_t>(limit));  // replaced
  EXPECT_EQ(count_lines(current()), 1u);
}

// What a record quotes from outside (an error, a command, a path, a host name) is cut, so no line
// grows with its input and a flood of failures cannot rotate the history away.
TEST_F(AuditLogTest, RecordsStayShortAndAFloodOfFailuresKeepsTheHistory) {
  // Eight records of 4 MiB would pass the 10 MiB limit twice if they were not cut: the file would
  // rotate before the fourth and again before the seventh, and the second rotation would overwrite
  // the generation holding "first".
  const std::string huge(4 << 20, 'x');
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so the table can name the
    // field each case fills.
    void (*set)(AuditRecord&, const std::string&);
  };
  const Case cases[] = {
      {"error", [](AuditRecord& r, const std::string& t) { r.error = "Io: /h/hosts.toml: " + t; }},
      {"command", [](AuditRecord& r, const std::string& t) { r.command = t; }},
      {"target", [](AuditRecord& r, const std::string& t) { r.target = t; }},
      {"host", [](AuditRecord& r, const std::string& t) { r.host = t; }},
      {"tool", [](AuditRecord& r, const std::string& t) { r.tool = t; }},
      {"client_cwd", [](AuditRecord& r, const std::string& t) { r.client_cwd = t; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    append_audit_record(dir.path(), record("first"));
    for (int i = 0; i < 8; ++i) {
      AuditRecord r = record("exec");
      r.ok = false;
      c.set(r, huge);
      const std::string line = *audit_record_line(r);
      EXPECT_LE(line.size(), 8192u);
      EXPECT_NE(line.find("bytes cut"), std::string::npos);
      append_audit_record(dir.path(), r);
    }
    auto kept = read_audit_log(dir.path(), 100, std::nullopt);
    // Nine is "first" and the eight failures. The reader returns the oldest record first, so
    // front() is the one a flood would have pushed out.
    ASSERT_EQ(kept.size(), 9u);
    EXPECT_EQ(kept.front().action, "first");
  }
}

// A line left without its line feed (a writer cut off mid-line, a hand edit) is never joined by
// the next record: that record starts a line of its own, and what stood there stays as it was.
TEST_F(AuditLogTest, ARecordAfterALineWithoutItsLineFeedStartsALineOfItsOwn) {
  const std::string whole = *audit_record_line(record("whole"));
  const std::string unended = whole.substr(0, whole.size() - 1);
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    // A line feed is added only where text stands without one; a missing file, an empty file and a
    // properly ended line gain nothing.
    std::string kept;                   // what stands before the new records afterwards
    // A whole record that lacked only its line feed is read like the others. A fragment or a hand
    // edit stays in the file but is skipped by the reader.
    std::vector<std::string> read;
  } cases[] = {
      {"no file", std::nullopt, "", {"a", "b"}},
      {"an empty file", "", "", {"a", "b"}},
      {"a record and its line feed", whole, whole, {"whole", "a", "b"}},
      {"a record without its line feed", unended, unended + "\n", {"whole", "a", "b"}},
      {"a record cut off mid-line", whole + whole.substr(0, 20), whole + whole.substr(0, 20) + "\n",
       {"whole", "a", "b"}},
      {"a record ended by CR alone", unended + "\r", unended + "\r\n", {"whole", "a", "b"}},
      {"a hand edit", whole + "# checked", whole + "# checked\n", {"whole", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.before) dir.write("audit.jsonl", *c.before);
    append_audit_record(dir.path(), record("a"));
    append_audit_record(dir.path(), record("b"));
    // The whole file is compared, so a stray blank line between "a" and "b" would fail here
    // although the reader would skip it.
    EXPECT_EQ(test::read_file(dir / "audit.jsonl"),
              c.kept + *audit_record_line(record("a")) + *audit_record_line(record("b")));
    EXPECT_EQ(actions(read_audit_log(dir.path(), 30, std::nullopt)), c.read);
  }
}

// Renaming by hand stands in for a rotation. With a limit of 5, the three new records come first
// in the count and the last two old ones fill the rest, yet the result runs from oldest to newest.
// A limit of 0 gives nothing, and one above the 13 records gives them all.
TEST_F(AuditLogTest, TailReadsNewestAcrossGenerations) {
  append_n(10, "old");
  fs::rename(current(), previous());
  append_n(3, "new");
  EXPECT_EQ(actions(read_audit_log(data.path(), 5, std::nullopt)),
            (std::vector<std::string>{"old8", "old9", "new0", "new1", "new2"}));
  EXPECT_TRUE(read_audit_log(data.path(), 0, std::nullopt).empty());
  EXPECT_EQ(read_audit_log(data.path(), 100, std::nullopt).size(), 13u);
}

TEST_F(AuditLogTest, TailStopsBeforeTheOlderFile) {
  // Seven records in the newer file already cover the limit of 5, so nothing from the older one is
  // needed.
  append_n(7, "new");
  data.write("audit.1.jsonl", "");
  fs::permissions(previous(), fs::perms::none);  // would be skipped anyway; must not even matter
  EXPECT_EQ(actions(read_audit_log(data.path(), 5, std::nullopt)),
            (std::vector<std::string>{"new2", "new3", "new4", "new5", "new6"}));
}

// The filter neither folds case nor matches a prefix, and a record without a host does not match:
// "WEB", "web2" and the record "d" all stay out.
TEST_F(AuditLogTest, HostFilterIsExact) {
  append_audit_record(data.path(), record("a", "web"));
  append_audit_record(data.path(), record("b", "WEB"));
  append_audit_record(data.path(), record("c", "web2"));
  append_audit_record(data.path(), record("d"));
  append_audit_record(data.path(), record("e", "web"));
  EXPECT_EQ(actions(read_audit_log(data.path(), 30, std::string("web"))), (std::vector<std::string>{"a", "e"}));
}

TEST_F(AuditLogTest, ReaderSkipsBadLinesAndHandlesLineForms) {
  // The writer would cut a target this long, so the line is written directly; the reader still has
  // to return it in full.
  const std::string long_target(70'000, 't');
  std::string text = R"({"ts":"t","action":"one","ok":true})"
                     "\r\n"
                     "\n"
                     "garbage\n"
                     R"({"ts":"t","action":"two","ok":true,"target":")" +
                     long_target +
                     R"("})"
                     "\n"
                     R"({"ts":"t","action":"bad"})"
                     "\n"
                     R"({"ts":"t","action":"three","ok":true})";  // no final line feed
  data.write("audit.jsonl", text);
  // The CRLF ending and the missing last line feed are both accepted. The blank line, the garbage
  // and the record without ok are dropped without ending the read.
  auto records = read_audit_log(data.path(), 30, std::nullopt);
  EXPECT_EQ(actions(records), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].target, long_target);
}

// A line far longer than any record (records stay within a few KiB) is passed over without being
// held whole, and the records around it are read. Each block is read once and kept once: 512 MiB of
// a sparse file's zeros are read in moments, where copying the line anew for each block added
// would take hours.
TEST_F(AuditLogTest, AHugeLineIsPassedOverAndTheRecordsAroundItAreRead) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool sparse;
  };
  const Case cases[] = {
      {"40 MB of text without a line feed", 40'000'000, false},
      {"512 MiB of zeros without a line feed", 512ull << 20, true},
  };
  const std::string one = R"({"ts":"t","action":"one","ok":true})" "\n";
  const std::string two = R"({"ts":"t","action":"two","ok":true})" "\n";
  const std::string three = R"({"ts":"t","action":"three","ok":true})" "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read holds the directory and the result through shared pointers, so both stay alive even
    // if it is still running when the wait gives up and the test moves on.
    auto dir = std::make_shared<test::TempDir>();
    const fs::path older = dir->path() / "audit.1.jsonl";
    if (c.sparse) {
      dir->write("audit.1.jsonl", one + two);
      // Extending the file writes no data, so where the file system supports sparse files the 512
      // MiB take almost no disk space.
      fs::resize_file(older, fs::file_size(older) + c.bytes);
    } else {
      dir->write("audit.1.jsonl", one + two + std::string(c.bytes, 'x'));
    }
    dir->write("audit.jsonl", three);
    auto read = std::make_shared<std::vector<AuditRecord>>();
    // The newer file holds only "three", so a limit of 3 makes the reader go back past the huge
    // line to find "two" and "one".
    ASSERT_TRUE(test::ends_within_hang_limit([dir, read] { *read = read_audit_log(dir->path(), 3, std::nullopt); }));
    EXPECT_EQ(actions(*read), (std::vector<std::string>{"one", "two", "three"}));
  }

  // A record of a line longer than 1 MiB is no record of any writer: it is passed over too.
  const std::string huge = R"({"ts":"t","action":"huge","ok":true,"target":")" + std::string(2 << 20, 't') + "\"}\n";
  data.write("audit.jsonl", one + huge + two);
  EXPECT_EQ(actions(read_audit_log(data.path(), 10, std::nullopt)), (std::vector<std::string>{"one", "two"}));
  // One just within the bound, spread over many blocks, is read whole.
  const std::string long_target(1'000'000, 'l');
  // 1 MiB is 1,048,576 bytes, so a target of 1,000,000 leaves ample room for the JSON around it.
  data.write("audit.jsonl", one + R"({"ts":"t","action":"long","ok":true,"target":")" + long_target + "\"}\n" + two);
  auto records = read_audit_log(data.path(), 10, std::nullopt);
  EXPECT_EQ(actions(records), (std::vector<std::string>{"one", "long", "two"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].target, long_target);
}

// The lock excludes a second holder within the same process too, and it lasts as long as the
// object returned. With 0 as the second argument a failed attempt comes back empty instead of
// waiting, which matters here because the holder is this same thread.
TEST_F(AuditLogTest, LockIsExclusive) {
  auto held = AuditLogLock::acquire(data.path());
  ASSERT_TRUE(held);
  EXPECT_FALSE(AuditLogLock::acquire(data.path(), 0));
  held.reset();
  EXPECT_TRUE(AuditLogLock::acquire(data.path(), 0));
}

// A merge replaces audit.jsonl whole while holding the lock; an append made meanwhile waits and
// lands in the new file instead of the replaced one.
TEST_F(AuditLogTest, AppendWaitsForAWholeFileReplacement) {
  append_n(1, "before");
  auto lock = AuditLogLock::acquire(data.path());
  ASSERT_TRUE(lock);
  // The thread starts while the lock is held, so its append cannot finish before the reset below,
  // however the two threads are scheduled.
  std::thread writer([&] { append_n(1, "during"); });
  // The merged text is written beside the log, so the rename stays within one file system and
  // swaps the file in one step.
  data.write("merged.tmp", test::read_file(current()) + R"({"ts":"t","action":"merged","ok":true})" + "\n");
  fs::rename(data / "merged.tmp", current());
  // The release has to come before the join: joining first would wait for a writer that is itself
  // waiting for this thread's lock.
  lock.reset();
  writer.join();
  EXPECT_EQ(actions(read_audit_log(data.path(), 10, std::nullopt)),
            (std::vector<std::string>{"before0", "merged", "during0"}));
}

// Many writers crossing the rotation limit at once: exactly one rotates, nothing is lost.
TEST_F(AuditLogTest, ConcurrentWritersLoseNothingAtRotation) {
  {
    std::string pad = R"({"ts":"t","action":"pad","ok":true,"target":")" + std::string(1000, 'p') + "\"}\n";
    // Filled until just past the limit, so whichever writer gets in first must rotate.
    std::string big;
    while (big.size() <= 10'485'760) big += pad;
    data.write("audit.jsonl", big);
  }
  const std::size_t padded = count_lines(current());
  constexpr int kWriters = 16;
  // Holds the threads back until all 16 have arrived, so that their first appends compete for the
  // rotation.
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      append_n(10, "w" + std::to_string(t) + "-");
    });
  }
  for (auto& w : writers) w.join();
  // The older file must still hold exactly the padding. A second rotation would have replaced it
  // with the few records written since the first.
  EXPECT_EQ(count_lines(previous()), padded);
  // 16 writers with 10 records each make 160 lines, all in the new file.
  EXPECT_EQ(count_lines(current()), kWriters * 10u);
}

}  // namespace
}  // namespace pelk
