/*
 * Exercises the way from the text of config.toml to a checked Config or a single error. A text has
 * to be UTF-8, then TOML with values of the right kind and width, and then within the allowed
 * ranges. Failures of the first two sorts are Io errors, while a value out of range or an unknown
 * word is a usage error. The fixture gives each test its own temporary folder, and its load()
 * writes a text there before reading it back.
 */
#include "store/config.h"

#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::TempDir;

class ConfigFile : public ::testing::Test {
 protected:
  TempDir tmp;
  DataDir dir{tmp.path()};

  // Each call replaces config.toml, so a test can load many texts in turn and each one starts from
  // the defaults again.
  Result<Config> load(const std::string& text) {
    tmp.write("config.toml", text);
    return load_validated_config(dir);
  }
  std::string path() const { return (tmp / "config.toml").string(); }
};

TEST_F(ConfigFile, NoFileEmptyFileAndCommentsGiveTheDefaults) {
  // This has to come before the first load(), which creates the file and would end the
  // missing-file case.
  auto missing = load_validated_config(dir);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});
  for (std::string text : {"", "# only a comment\n\n"}) EXPECT_EQ(*load(text), Config{});

  const Config d;
  // Literal values catch a default changed by accident. The comparisons with Config{} above would
  // still pass, because both sides would change together.
  EXPECT_EQ(d.max_output_bytes, 16000u);
  EXPECT_EQ(d.output_file_max_bytes, 1073741824u);
  EXPECT_EQ(d.outputs_max_mb, 4096u);
  EXPECT_EQ(d.session_cols, 200);
  EXPECT_EQ(d.host_key_policy, "tofu");
  EXPECT_FALSE(d.compression);
  EXPECT_TRUE(d.responders.empty());
  EXPECT_EQ(d.busy_patterns, (std::vector<std::string>{R"((?i)\besc to (interrupt|cancel)\b)",
                                                        R"((?i)\bctrl\+c to (interrupt|cancel|stop)\b)"}));
  EXPECT_EQ(d.update_channel, "stable");
}

TEST_F(ConfigFile, PresentKeysReplaceTheirDefaultAndUnknownOnesAreSkipped) {
  // In TOML a key after a table header belongs to that table, so auto_update has to stand before
  // [kob]. The table itself is one more unknown name, since the kob settings are flat keys such as
  // kob_part_size_mb.
  auto c = load(
      "exec_per_host = 4\n"
      "not_ours = { deep = [1, 2] }\n"
      "busy_patterns = []\n"
      "auto_update = false\n"
      "[kob]\nendpoint = 'x'\n");
  ASSERT_TRUE(c) << c.error().message;
  // Comparing the whole Config shows that untouched settings kept their defaults. The empty list
  // replaces the two default patterns; it does not add to them.
  Config expected;
  expected.exec_per_host = 4;
  expected.busy_patterns.clear();
  expected.auto_update = false;
  EXPECT_EQ(*c, expected);
}

TEST_F(ConfigFile, RespondersAsTablesOrAsArrays) {
  // A rule is either a table or a positional array of pattern, reply and enter. Leaving enter out
  // means true in both forms, so ['c', 'd'] becomes {"c", "d", true}.
  auto c = load(
      "responders = [{ pattern = 'a', reply = 'b' }, ['c', 'd'], ['e', 'f', false]]\n"
      "busy_patterns = ['(unclosed']\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->responders, (std::vector<ResponderRule>{{"a", "b", true}, {"c", "d", true}, {"e", "f", false}}));
  // An unclosed group is no valid regular expression, yet the text loads: a pattern is kept as
  // written, and code that compiles it has to cope with a bad one.
  EXPECT_EQ(c->busy_patterns, std::vector<std::string>{"(unclosed"});

  // The array-of-tables spelling yields the same rules, and an unknown key inside a rule is
  // skipped just as at the top level.
  c = load("[[responders]]\npattern = 'p'\nreply = 'r'\nenter = false\nextra = 1\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->responders, (std::vector<ResponderRule>{{"p", "r", false}}));
}

TEST_F(ConfigFile, ValuesOfTheWrongKindOrWidthAreParseErrors) {
  struct Case {
    std::string text;
    std::string message;  // the reader's own message, after the position lines
  };
  // Width is a matter of the type, not of the range checks: 65536 is one past the largest u16. In
  // a rule pattern and reply are required, so ['a'] fails on its length and a table fails on the
  // missing field.
  const Case cases[] = {
      {"session_cols = 65536", "invalid value: integer `65536`, expected u16"},
      {"connect_timeout_secs = -1", "invalid value: integer `-1`, expected u64"},
      {"exec_concurrency = -1", "invalid value: integer `-1`, expected usize"},
      {"connect_timeout_secs = \"15\"", "invalid type: string \"15\", expected u64"},
      {"compression = 1", "invalid type: integer `1`, expected a boolean"},
      {"max_output_bytes = 1.5", "invalid type: floating point `1.5`, expected usize"},
      {"busy_patterns = ['a', 1]", "invalid type: integer `1`, expected a string"},
      {"busy_patterns = 'a'", "invalid type: string \"a\", expected a sequence"},
      {"responders = { pattern = 'a' }", "invalid type: map, expected a sequence"},
      {"responders = [1]", "invalid type: integer `1`, expected struct ResponderRule"},
      {"responders = [['a']]", "invalid length 1, expected struct ResponderRule with 3 elements"},
      {"[[responders]]\npattern = 'a'", "missing field `reply`"},
      {"[[responders]]\nreply = 'a'", "missing field `pattern`"},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    // The position differs from case to case, so only the fixed start and the reason at the end
    // are compared. The text must also stay on one line, even when the configuration has several.
    EXPECT_TRUE(r.error().message.starts_with("toml parse: " + path() + ": TOML parse error at line ")) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("`: " + c.message)) << r.error().message;
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().hint, std::nullopt);
  }
  // A repeated key is an error located at its second appearance; the later value does not win.
  auto twice = load("use_agent = true\nuse_agent = false\n");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with("toml parse: " + path() + ": TOML parse error at line 2")) << twice.error().message;

  // Columns count from 1 and point at the value: "session_rows = " takes 15 characters, so 70000
  // starts at column 16.
  auto r = load("a = 1\nsession_rows = 70000\n");
  EXPECT_EQ(r.error().message,
            "toml parse: " + path() +
                ": TOML parse error at line 2, column 16 of `session_rows = 70000`: invalid value: integer `70000`, "
                "expected u16");
}

// A message describes its whole group of settings, not the one key at fault. When two groups fail
// together, as with exec_concurrency = 0 and event_log_max_mb = 0, the positive-value group is
// reported.
TEST_F(ConfigFile, RangesAreCheckedGroupByGroupAndOnlyTheFirstFailureIsReported) {
  const std::string positive = "exec_concurrency, exec_per_host, operation_limit and output_file_max_bytes must be positive";
  const std::string limits =
      "exec concurrency/per-host must be <=1024; queue limit <=10000; operation limit <=1000; queue timeout <=86400s";
  const std::string events = "event_log_max_mb must be 1..1024 and event_log_keep <=1000";
  const std::string kob =
      "kob_part_size_mb must be 5..5120 and <= kob_multipart_threshold_mb; kob_concurrency 1..64; "
      "kob_request_timeout_secs > 0";
  const std::string outputs = "outputs_max_mb must be 1..1099511627776";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // Limits are tried on both sides where possible: 1024 passes and 1025 fails. The part size is
  // also compared with the multipart threshold, so lowering the threshold to 8 alone fails, while
  // 64 for both passes. The last row shows that zero is accepted for settings without a range
  // check.
  const Case cases[] = {
      {"exec_concurrency = 0", positive},
      {"output_file_max_bytes = 0", positive},
      {"exec_concurrency = 1024", ""},
      {"exec_concurrency = 1025", limits},
      {"exec_per_host = 1025", limits},
      {"exec_queue_limit = 0", ""},
      {"exec_queue_limit = 10001", limits},
      {"operation_limit = 1001", limits},
      {"exec_queue_timeout_secs = 86400", ""},
      {"exec_queue_timeout_secs = 86401", limits},
      {"event_log_max_mb = 0", events},
      {"event_log_max_mb = 1025", events},
      {"event_log_keep = 0", ""},
      {"event_log_keep = 1001", events},
      {"kob_part_size_mb = 4", kob},
      {"kob_part_size_mb = 64\nkob_multipart_threshold_mb = 64", ""},
      {"kob_multipart_threshold_mb = 8", kob},
      {"kob_concurrency = 65", kob},
      {"kob_request_timeout_secs = 0", kob},
      {"outputs_max_mb = 0", outputs},
      {"outputs_max_mb = 1", ""},
      {"outputs_max_mb = 1099511627776", ""},
      {"outputs_max_mb = 1099511627777", outputs},
      {"exec_concurrency = 0\nevent_log_max_mb = 0", positive},
      {"session_cols = 0\nmax_output_bytes = 0\nconnect_timeout_secs = 0", ""},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    if (c.message.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so r.error() is not
      // read on a successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), error_usage(c.message)) << c.text;
  }
}

TEST_F(ConfigFile, ChannelAndPolicyMessagesNameTheFile) {
  // The words are matched by exact case: 'Stable' and 'TOFU' are refused although their lower-case
  // forms are valid.
  auto r = load("update_channel = 'Stable'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error_usage(path() + ": update_channel must be one of stable, preview"));
  EXPECT_TRUE(load("update_channel = 'preview'"));

  r = load("host_key_policy = 'TOFU'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error_usage(path() + ": invalid host_key_policy 'TOFU': use tofu or strict"));
  EXPECT_TRUE(load("host_key_policy = 'strict'"));
}

TEST_F(ConfigFile, BytesThatAreNotUtf8AreAnIoError) {
  // The bad byte sits in a comment, which shows that the bytes are checked even where TOML would
  // ignore the content. It follows 21 characters, hence column 22.
  auto r = load("auto_update = true # \xff\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error_new(ErrorCode::Io, "cannot read " + path() +
                                                   ": stream did not contain valid UTF-8 (line 1, column 22)"));
}

}  // namespace
}  // namespace pelk
