/*
 * Checks the event log, which writes one compact JSON object per line to logs/events.jsonl and
 * moves full files on to numbered generations. Most tests build their own EventLog over a
 * temporary directory, write through it and read the files back as parsed lines. The last one goes
 * through the process-wide log instead, whose state is shared by the whole process: init_event_log
 * must come before log_event, and only its first call counts.
 */
#include "core/log/event_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/json/value.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// Parses each line that ends in a line feed and gives an empty list for an empty file. An
// unterminated tail fails the test and must also end the loop: npos + 1 wraps round to 0, so going
// on would start again at the top of the file for ever.
std::vector<JsonValue> lines_of(const fs::path& file) {
  std::vector<JsonValue> out;
  std::string text = test::read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    EXPECT_NE(lf, std::string::npos) << "unterminated line";
    if (lf == std::string::npos) break;
    out.push_back(JsonValue::parse(text.substr(start, lf - start)));
    start = lf + 1;
  }
  return out;
}

// events.1.jsonl is the newest of the older generations, and higher numbers are older.
class EventLogTest : public ::testing::Test {
 protected:
  test::TempDir data;
  fs::path logs() const { return data / "logs"; }
  fs::path current() const { return data / "logs" / "events.jsonl"; }
  fs::path numbered(int n) const { return data / "logs" / ("events." + std::to_string(n) + ".jsonl"); }
};

TEST_F(EventLogTest, LineFormAndFieldOrder) {
  EventLog log(data.path(), {});
  log.write("conn_drop", JsonValue{{"host", "web"}, {"ms", 12}});
  // A caller's own event or pid replaces the stamped value but keeps its place, so the line still
  // begins with ts, pid and event, followed by host.
  log.write("odd", JsonValue{{"event", "x"}, {"host", "a"}, {"pid", "mine"}});
  // Fields that are not an object are left out, and the line carries just its three stamps.
  for (JsonValue not_object : {JsonValue(nullptr), JsonValue::array({1, 2}), JsonValue("text")}) {
    log.write("plain", not_object);
  }
  std::string text = test::read_file(current());
  // This works only because none of the values written above contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), 5u);

  std::vector<std::string> keys;
  for (auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "pid", "event", "host", "ms"}));
  EXPECT_EQ(lines[0]["pid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(lines[0]["event"], "conn_drop");
  const std::string ts = lines[0]["ts"];
  ASSERT_EQ(ts.size(), 29u) << ts;  // 2026-10-30T11:39:08.123+08:00
  // In the sample above the fraction starts at index 19, the sign of the offset stands at 23 and
  // its colon at 26.
  EXPECT_EQ(ts[19], '.');
  EXPECT_TRUE(ts[23] == '+' || ts[23] == '-') << ts;
  EXPECT_EQ(ts[26], ':');

  keys.clear();
  for (auto& [k, v] : lines[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "pid", "event", "host"}));
  EXPECT_EQ(lines[1]["event"], "x");
  EXPECT_EQ(lines[1]["pid"], "mine");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(lines[i].size(), 3u);
}

// A disabled log does not even create its directory.
TEST_F(EventLogTest, DisabledTouchesNothing) {
  EventLog log(data.path(), {.enabled = false});
  log.write("x", JsonValue::object());
  EXPECT_FALSE(fs::exists(logs()));
}

// File modes are POSIX; the Windows access lists are tested as data where they are built.
#ifndef _WIN32
TEST_F(EventLogTest, FreshFileIsOwnerOnlyExistingKeepsItsMode) {
  {
    EventLog log(data.path(), {});
    log.write("x", JsonValue::object());
  }
  struct stat st {};
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  // Only the bits of group and others are tested, so the owner's bits may be anything.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::chmod(current().c_str(), 0640);
  // Opening and appending to a file that is already there must not reset the mode given to it,
  // here 0640.
  EventLog again(data.path(), {});
  again.write("y", JsonValue::object());
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}
#endif

// Lines of about 970 bytes: four fit in 4096 bytes, five do not.
JsonValue padding() { return JsonValue{{"pad", std::string(900, 'p')}}; }

TEST_F(EventLogTest, RotatesKeepingNumberedGenerations) {
  fs::create_directories(logs());
  test::TempDir& d = data;
  // The short markers show where each generation ends up after the shift.
  d.write("logs/events.1.jsonl", "one\n");
  d.write("logs/events.2.jsonl", "two\n");
  EventLog log(data.path(), {.max_bytes = 100, .keep = 2});  // below 4096 acts as 4096
  for (int i = 0; i < 4; ++i) log.write("fill", padding());
  EXPECT_EQ(lines_of(current()).size(), 4u);
  EXPECT_EQ(test::read_file(numbered(1)), "one\n");
  log.write("fill", padding());  // the fifth line does not fit in 4096 bytes
  EXPECT_EQ(lines_of(current()).size(), 1u);
  EXPECT_EQ(lines_of(numbered(1)).size(), 4u);
  // Rotation moves the current file to 1 and the former 1 to 2. The former 2 drops out, because
  // keep allows two older files.
  EXPECT_EQ(test::read_file(numbered(2)), "one\n");
  EXPECT_FALSE(fs::exists(numbered(3)));
}

// With no generations to keep, the full file is discarded, and only the fifth line remains.
TEST_F(EventLogTest, KeepZeroStartsOver) {
  EventLog log(data.path(), {.max_bytes = 4096, .keep = 0});
  for (int i = 0; i < 5; ++i) log.write("fill", padding());
  EXPECT_EQ(lines_of(current()).size(), 1u);
  EXPECT_FALSE(fs::exists(numbered(1)));
}

TEST_F(EventLogTest, LongLineRotatesFirstThenAgain) {
  EventLog log(data.path(), {.max_bytes = 4096, .keep = 3});
  // Over 5000 bytes cannot fit in 4096 even in an empty file, yet the line is written whole after
  // the rotation instead of being refused.
  log.write("long", JsonValue{{"pad", std::string(5000, 'l')}});  // empty file is rotated away first
  EXPECT_EQ(lines_of(current()).size(), 1u);
  EXPECT_TRUE(fs::exists(numbered(1)));
  EXPECT_EQ(fs::file_size(numbered(1)), 0u);
  // The file is already over the limit, so even a tiny line rotates it.
  log.write("next", JsonValue::object());
  auto now = lines_of(current());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["event"], "next");
  EXPECT_EQ(lines_of(numbered(1))[0]["event"], "long");
}

// No line grows with what its fields quote: long texts are cut (saying so), and a line still too
// long keeps only its stamp, process and event, with how much was left out.
TEST_F(EventLogTest, LinesStayShortWhateverTheirFieldsHold) {
  const std::string huge(4 << 20, 'x');
  JsonValue many = JsonValue::object();
  // Two hundred texts of 900 bytes come to 180,000, so here the sum is too long rather than one
  // text.
  for (int i = 0; i < 200; ++i) many["f" + std::to_string(i)] = std::string(900, 'm');
  JsonValue list = JsonValue::array();
  // No single item is long; the number of items alone makes the line too long.
  for (int i = 0; i < 20000; ++i) list.push_back("item");
  struct Case {
    const char* name;
    JsonValue fields;
  };
  const Case cases[] = {
      {"one text of 4 MiB", JsonValue{{"host", "web"}, {"error", huge}}},
      {"a text of 4 MiB in a nested object", JsonValue{{"host", "web"}, {"result", JsonValue{{"error", huge}}}}},
      {"two hundred texts of 900 bytes", many},
      {"a list of 20000 items", JsonValue{{"host", "web"}, {"paths", list}}},
  };
  EventLog log(data.path(), {});
  for (const auto& c : cases) log.write(c.name, c.fields);
  const std::string text = test::read_file(current());
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), std::size(cases));
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::size_t end = text.find('\n', start);
    // The length is measured on the raw text, since the parsed lines no longer show how many bytes
    // they took.
    EXPECT_LE(end - start, 8192u);
    start = end + 1;
    EXPECT_EQ(lines[i]["event"], cases[i].name);
    EXPECT_TRUE(lines[i]["pid"].is_number_unsigned());
    // A short host must survive whatever is cut beside it. The case of two hundred texts has none,
    // so the check is passed over there.
    if (cases[i].fields.contains("host")) {
      EXPECT_EQ(lines[i].value("host", ""), "web");
    }
  }
}

TEST_F(EventLogTest, SeesAnotherProcessesRotation) {
  EventLog log(data.path(), {.max_bytes = 4096, .keep = 3});
  for (int i = 0; i < 4; ++i) log.write("fill", padding());
  // Another process rotates meanwhile: our size is stale, the reopen shows a fresh file.
  fs::rename(current(), numbered(1));
  log.write("fill", padding());
  EXPECT_EQ(lines_of(current()).size(), 1u);
  EXPECT_EQ(lines_of(numbered(1)).size(), 4u);
  // Trusting the old size would have caused another rotation, pushing the four lines on to this
  // file.
  EXPECT_FALSE(fs::exists(numbered(2)));
}

// Because the first setup holds for the life of the process, this test needs a process in which
// nothing has called init_event_log yet.
TEST_F(EventLogTest, ProcessLogIsSetUpOnceAndSilentBefore) {
  log_event("before", JsonValue::object());
  test::TempDir other;
  init_event_log(data.path(), {});
  // If this second call took effect, logging would be disabled and "after" would be lost.
  init_event_log(other.path(), {.enabled = false});
  log_event("after", JsonValue{{"k", 1}});
  EXPECT_FALSE(fs::exists(other / "logs"));
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "after");
  EXPECT_EQ(event_log_path("/d"), fs::path("/d/logs/events.jsonl"));
}

}  // namespace
}  // namespace pelk
