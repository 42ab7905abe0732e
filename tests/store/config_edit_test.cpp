/*
 * Runs set_config_value against a config.toml in a fresh temporary folder and compares the whole
 * file afterwards. The edit works on lines of text, so comments, tables and other keys survive,
 * and the edited text has to parse before it replaces the file. Range checks are left to
 * load_validated_config. The last test edits one file from two processes at once.
 */
#include "store/config.h"
#include "support/child_processes.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

TEST(ConfigEdit, OneTopLevelLineIsSetAndEverythingElseKept) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  // An existing top-level line is replaced whole. Otherwise the new line follows the last
  // non-blank line before the first table, a comment included, or goes first when there is none:
  // "a = 1", blank, "[t]" gives "a = 1", the new line, blank, "[t]". Line ends come out as plain
  // newlines, and a missing final one is added.
  const Case cases[] = {
      {"no file", std::nullopt, "auto_update = false\n"},
      {"empty file", "", "auto_update = false\n"},
      {"tight spacing", "auto_update=true\n", "auto_update = false\n"},
      {"comment goes with the old value", "  auto_update = true # on\nx = 1", "auto_update = false\nx = 1\n"},
      {"table first", "[kob]\nx = 1\n", "auto_update = false\n[kob]\nx = 1\n"},
      {"after the last top-level key", "a = 1\n\n[t]\nb = 2\n", "a = 1\nauto_update = false\n\n[t]\nb = 2\n"},
      {"blank lines at the end stay after it", "a = 1\n\n  \n", "a = 1\nauto_update = false\n\n  \n"},
      {"only inside a table", "[t]\nauto_update = true\n", "auto_update = false\n[t]\nauto_update = true\n"},
      {"longer key", "auto_update_x = 1\n", "auto_update_x = 1\nauto_update = false\n"},
      {"commented out", "# auto_update = true\n", "# auto_update = true\nauto_update = false\n"},
      {"carriage returns", "a = 1\r\nauto_update = true\r\n[t]\r\n", "a = 1\nauto_update = false\n[t]\n"},
      {"blank lines only before a table", "\n\n[t]\n", "auto_update = false\n\n\n[t]\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    DataDir dir{tmp.path()};
    if (c.before) tmp.write("config.toml", *c.before);
    auto r = set_config_value(dir, "auto_update", "false");
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(tmp.read("config.toml"), c.after) << c.what;
    // Reading the file back shows that the key landed at the top level; inside [t] it would not
    // set the flag.
    EXPECT_FALSE(load_validated_config(dir)->auto_update) << c.what;
  }
}

TEST(ConfigEdit, AResultThatDoesNotReadIsNotWritten) {
  struct Case {
    std::string before;
    std::string value;
  };
  const Case cases[] = {
      {"auto_update = true\nauto_update = true\n", "false"},  // only the first is replaced: a duplicate
      {"a = 1\n", "bare word"},
      {"a = 1\n", "3"},  // reads as TOML, but not as a flag
      // A line of a multi-line array that starts with a bracket counts as the first table, so
      // the new line lands inside the array.
      {"other = [\n  [1],\n]\n", "false"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    DataDir dir{tmp.path()};
    tmp.write("config.toml", c.before);
    auto r = set_config_value(dir, "auto_update", c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    // Only the start of the message is compared, as the position and reason differ from case to
    // case.
    EXPECT_TRUE(r.error().message.starts_with("toml parse: " + dir.config_file_path().string() + ": TOML parse error at line "))
        << r.error().message;
    // The old bytes must remain, so the parse has to come before any write.
    EXPECT_EQ(tmp.read("config.toml"), c.before);
  }
}

TEST(ConfigEdit, ValuesThatFailTheRangeChecksAreWrittenForTheNextLoadToReport) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  // Zero has the right type for this key, so the edit succeeds and only the later load refuses it.
  ASSERT_TRUE(set_config_value(dir, "exec_concurrency", "0"));
  EXPECT_EQ(tmp.read("config.toml"), "exec_concurrency = 0\n");
  EXPECT_EQ(load_validated_config(dir).error().code, ErrorCode::Usage);
}

TEST(ConfigEdit, AFileThatIsNotUtf8IsLeftUntouched) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  tmp.write("config.toml", "# \xff\n");
  auto r = set_config_value(dir, "auto_update", "false");
  ASSERT_FALSE(r);
  // The bad byte comes after '#' and a space, hence column 3, counted from 1.
  EXPECT_EQ(r.error(), error_new(ErrorCode::Io, "cannot read " + dir.config_file_path().string() +
                                                   ": stream did not contain valid UTF-8 (line 1, column 3)"));
  EXPECT_EQ(tmp.read("config.toml"), "# \xff\n");
}

TEST(ConfigEdit, EditsFromTwoProcessesAtOnceAreBothKept) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  constexpr int kEach = 15;
  // Each process adds 15 keys of its own to the same file. Every edit rewrites the whole text, so
  // a read and write that overlapped the other process's would drop its lines.
  ASSERT_TRUE(test::run_in_child_processes(2, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      if (!set_config_value(dir, fmt::format("{}{}", p == 0 ? "a" : "b", i), "1")) return false;
    }
    return true;
  }));
  // The added newline lets the first line match too; with a newline on both sides, only a complete
  // line counts.
  auto text = "\n" + tmp.read("config.toml");
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_NE(text.find(fmt::format("\n{}{} = 1\n", prefix, i)), std::string::npos) << prefix << i;
    }
  }
}

}  // namespace
}  // namespace pelk
