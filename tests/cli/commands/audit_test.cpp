// `pelk audit` through the real binary, on audit files written by hand.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

// One audit line as the file stores it, line feed included. The doubled braces are fmt's escape
// for literal ones. The values go in without JSON escaping, so pass plain words.
std::string record(const std::string& action, const std::string& host = "web1") {
  return fmt::format(R"({{"ts":"2026-01-02T03:04:05.123+01:00","action":"{}","host":"{}","ok":true}})", action, host) +
         "\n";
}

// records("a", 3) gives the actions a0, a1 and a2, oldest first, so the number tells which records
// a tail kept.
std::string records(const std::string& prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += record(prefix + std::to_string(i));
  return out;
}

// The action of each text line, in order.
std::vector<std::string> actions(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    // The action is the second word: in "2026-01-02T03:04:06 ping -" the cut starts after the
    // first space and ends before the next, giving ping.
    std::size_t a = line.find(' ') + 1;
    out.push_back(line.substr(a, line.find(' ', a) - a));
    start = end + 1;
  }
  return out;
}

// A home without an audit file is no error: the text output is empty and the JSON output is an
// empty array.
TEST(AuditCommand, NothingToShow) {
  PelkHome home;
  auto text = home.run({"audit"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(home.run({"--json", "audit"}).out, "[]\n");
  // Records exist from here on, so the empty output below comes from the tail of 0.
  home.dir().write("audit.jsonl", records("a", 3));
  EXPECT_EQ(home.run({"audit", "--tail", "0"}).out, "");
}

// A tail of 30 takes all 20 records of audit.jsonl and fills up with the last 10 of audit.1.jsonl,
// old40 to old49, which are shown first.
TEST(AuditCommand, TakesTheNewestFromBothFilesOldestFirst) {
  PelkHome home;
  home.dir().write("audit.jsonl", records("new", 20));
  home.dir().write("audit.1.jsonl", records("old", 50));
  auto shown = actions(home.run({"audit", "--tail", "30"}).out);
  std::vector<std::string> expected;
  for (int i = 40; i < 50; ++i) expected.push_back("old" + std::to_string(i));
  for (int i = 0; i < 20; ++i) expected.push_back("new" + std::to_string(i));
  EXPECT_EQ(shown, expected);
}

// Web1 and web10 stay out, since the host must match in case and in full length.
TEST(AuditCommand, FiltersByTheExactHost) {
  PelkHome home;
  home.dir().write("audit.jsonl", record("one", "web1") + record("two", "Web1") + record("three", "web10") +
                                      record("four", "web1") + "{\"ts\":\"2026-01-02T03:04");  // torn last line
  EXPECT_EQ(actions(home.run({"audit", "--host", "web1"}).out), (std::vector<std::string>{"one", "four"}));
  // The torn line is last in the file but does not use up the tail of 1: record four comes back,
  // its text unchanged inside the array.
  auto json = home.run({"--json", "audit", "--host", "web1", "--tail", "1"});
  EXPECT_EQ(json.out, "[" + record("four").substr(0, record("four").size() - 1) + "]\n");
}

// Milliseconds and zone are dropped from the time, and tool, duration_ms and client_pid are not
// shown. A record without a host gets a dash in its place.
TEST(AuditCommand, ALineShowsWhatTheRecordHolds) {
  PelkHome home;
  home.dir().write("audit.jsonl",
                   R"({"ts":"2026-01-02T03:04:05.123+01:00","tool":"x","action":"exec","host":"web1","command":"ls -l",)"
                   R"("target":"/srv","exit_code":0,"duration_ms":5,"ok":false,"error":"boom","client_pid":7})"
                   "\n"
                   R"({"ts":"2026-01-02T03:04:06Z","action":"ping","ok":true})"
                   "\n");
  EXPECT_EQ(home.run({"audit"}).out,
            "2026-01-02T03:04:05 exec web1 [/srv] $ ls -l => exit 0 !! boom\n"
            "2026-01-02T03:04:06 ping -\n");
}

// A request's record after a line left without its line feed (a writer cut off mid-line, a hand
// edit) starts a line of its own: `pelk audit` shows it, and each line of the file holds one record.
TEST(AuditCommand, ARequestAfterALineWithoutItsLineFeedIsRecordedOnALineOfItsOwn) {
  const std::string whole = record("one");
  const struct {
    const char* name;
    std::string before;
    // The torn record is not shown, so both cases expect the same three actions.
    std::vector<std::string> shown;
  } cases[] = {
      {"a record without its line feed", whole.substr(0, whole.size() - 1), {"one", "exec", "exec"}},
      {"a record cut off mid-line", whole + whole.substr(0, 30), {"one", "exec", "exec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelkHome home;
    home.dir().write("audit.jsonl", c.before);
    // The fresh home knows no such host, so each exec fails with 66, yet each still leaves an
    // audit record.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(home.run({"--no-daemon", "exec", "nosuchhost", "--", "true"}).exit_code, 66);
    EXPECT_EQ(actions(home.run({"audit"}).out), c.shown);
    const std::string text = read_file(home.path() / "audit.jsonl");
    // The old bytes must stay as they were, with the missing line feed put after them. The loop
    // below relies on that, as it starts one past the old text.
    ASSERT_TRUE(text.starts_with(c.before + "\n")) << text;
    std::vector<std::string> added;
    for (std::size_t at = c.before.size() + 1; at < text.size(); at = text.find('\n', at) + 1) {
      added.push_back(text.substr(at, text.find('\n', at) - at));
    }
    ASSERT_EQ(added.size(), 2u) << text;
    for (const auto& line : added) {
      EXPECT_TRUE(line.starts_with(R"({"ts":")") && line.ends_with("}")) << line;
      EXPECT_NE(line.find(R"("action":"exec","host":"nosuchhost")"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace pelk::test
