// Performance reports: writers, the report, sample and summary readers.
#include "core/protocol/perf_records.h"

#include <cmath>
#include <limits>

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

// Writer output is compared as exact text, so key order, left-out members and number form are all
// pinned. Doubles keep a fraction (2 becomes 2.0), while the integer samples stays bare.
TEST(PerfRecords, Writers) {
  // With nothing optional set, series, findings and hint leave no key at all, but an empty summary
  // is still written as {}.
  expect_written_as(PerfResult{.host = "h", .os = "linux", .interval_secs = 2, .samples = 0},
                    R"({"host":"h","os":"linux","interval_secs":2.0,"samples":0,"summary":{}})");
  PerfResult full{.host = "h", .os = "linux", .interval_secs = 0.5, .samples = 2};
  // The keys go in as swap_used_mb, load1, cpu_pct and must come out as cpu_pct, load1,
  // swap_used_mb: the output is ordered by name, not by insertion.
  full.summary["swap_used_mb"] = {0, 0, 0, 0};
  full.summary["load1"] = {0.5, 1, 1.5, 2};
  full.summary["cpu_pct"] = {1, 2.5, 3, 4};
  // A sample writes only the readings that are set, so the first one shrinks to {"t":0.0} although
  // its time is zero.
  full.series = {{.t = 0}, {.t = 0.5, .cpu_pct = 3, .disk_util_max_pct = 40}};
  full.findings = {{.severity = Severity::Critical, .message = "iowait", .suggestion = "pelk status h"}};
  full.hint = "interval widened";
  expect_written_as(full, R"({"host":"h","os":"linux","interval_secs":0.5,"samples":2,"summary":{)"
                          R"("cpu_pct":{"min":1.0,"avg":2.5,"p95":3.0,"max":4.0},"load1":{"min":0.5,"avg":1.0,"p95":1.5,"max":2.0},)"
                          R"("swap_used_mb":{"min":0.0,"avg":0.0,"p95":0.0,"max":0.0}},"series":[{"t":0.0},)"
                          R"({"t":0.5,"cpu_pct":3.0,"disk_util_max_pct":40.0}],"findings":[{"severity":"critical",)"
                          R"("message":"iowait","suggestion":"pelk status h"}],"hint":"interval widened"})");
  // JSON has no NaN, so the writer puts null in its place and the reader turns that null back into
  // NaN. The three ordinary numbers beside it must be unaffected.
  PerfSummary odd{{"cpu_pct", {std::numeric_limits<double>::quiet_NaN(), 1, 1, 1}}};
  EXPECT_EQ(json_to_compact_text(stat_map_to_value(odd)), R"({"cpu_pct":{"min":null,"avg":1.0,"p95":1.0,"max":1.0}})");
  auto back = deserialize_stat_map_value(stat_map_to_value(odd));
  // Stops the test on a failed read, because the next line dereferences the result.
  ASSERT_TRUE(back);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(back->at("cpu_pct").min));
}

TEST(PerfRecords, ReportReader) {
  // The required members without their braces, so a row can append to them before closing the
  // object. Appending a key that is already there makes the later value count, which is how the
  // wrong-typed interval_secs and samples rows work.
  const std::string req = R"("host":"h","os":"linux","interval_secs":5,"samples":1,"summary":{})";
  const std::string out = R"({"host":"h","os":"linux","interval_secs":5.0,"samples":1,"summary":{}})";
  // An array fills the members by position: five elements are enough because the last three have
  // defaults, four are too few and nine too many. A null is accepted for hint but not for series.
  const ReadCase cases[] = {
      {"{" + req + R"(,"hint":null,"x":1})", out},
      {"{" + req + R"(,"interval_secs":"5"})", R"(error: invalid type: string "5", expected f64)"},
      {"{" + req + R"(,"samples":-1})", "error: invalid value: integer `-1`, expected usize"},
      {"{" + req + R"(,"samples":2.5})", "error: invalid type: floating point `2.5`, expected usize"},
      {R"({"host":"h","os":"linux","interval_secs":5})", "error: missing field `samples`"},
      {R"(["h","linux",5,1,{}])", out},
      {R"(["h","linux",5,1])", "error: invalid length 4, expected struct PerfResult with 8 elements"},
      {R"(["h","linux",5,1,{},[],[],null,0])", "error: invalid length 9, expected fewer elements in array"},
      {"7", "error: invalid type: integer `7`, expected struct PerfResult"},
      {"{" + req + R"(,"series":null})", "error: invalid type: null, expected a sequence"},
      {"{" + req + R"(,"findings":[{"severity":"fatal","message":"m"}]})",
       "error: unknown variant `fatal`, expected one of `info`, `warning`, `critical`"},
  };
  expect_reads<PerfResult>(cases);
  // A failed decode keeps the reader's message and puts "unexpected response: " before it, under
  // the Internal code.
  EXPECT_EQ(decode_result<PerfResult>(JsonValue("x")).error(),
            error_new(ErrorCode::Internal, R"(unexpected response: invalid type: string "x", expected struct PerfResult)"));
}

TEST(PerfRecords, SampleReader) {
  // Only t is required. A null in an array still uses up its place: in [1,2,null,4] the third
  // reading stays unset and the 4 lands in steal_pct.
  const ReadCase cases[] = {
      {R"({"t":1})", R"({"t":1.0})"},
      {R"({"t":1,"cpu_pct":null,"gpu":5})", R"({"t":1.0})"},
      {R"({"cpu_pct":1})", "error: missing field `t`"},
      {"{}", "error: missing field `t`"},
      {R"({"t":1,"load1":"2"})", R"(error: invalid type: string "2", expected f64)"},
      {"[1]", R"({"t":1.0})"},
      {"[1,2,3]", R"({"t":1.0,"cpu_pct":2.0,"iowait_pct":3.0})"},
      {"[1,2,null,4]", R"({"t":1.0,"cpu_pct":2.0,"steal_pct":4.0})"},
      {"[]", "error: invalid length 0, expected struct Sample with 12 elements"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13]", "error: invalid length 13, expected fewer elements in array"},
      {R"("t")", R"(error: invalid type: string "t", expected struct Sample)"},
  };
  expect_reads<PerfSample>(cases);
  // A null is not taken for an empty list; only [] is.
  EXPECT_EQ(test::read_list_back<PerfSample>("null"), "error: invalid type: null, expected a sequence");
  EXPECT_EQ(test::read_list_back<PerfSample>("[]"), "[]");
}

// Reads a summary and writes it back, so one string comparison covers both directions. The input
// must be well-formed JSON, since the parse result is dereferenced directly; only the reader's own
// errors come back as text.
std::string summary(std::string_view json) {
  auto r = deserialize_stat_map_value(*parse_json_value(json));
  if (!r) return "error: " + r.error().message;
  return json_to_compact_text(stat_map_to_value(*r));
}

TEST(PerfRecords, SummaryReader) {
  // Each entry may be an object or an array in the order min, avg, p95, max. Where both avg and
  // max are missing, the message names avg, the earlier one. The summary itself must be an object,
  // so [] is refused.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"mem":{"min":1,"avg":2.5,"p95":3,"max":4,"x":0},"cpu":[1,2,3,4]})",
       R"({"cpu":{"min":1.0,"avg":2.0,"p95":3.0,"max":4.0},"mem":{"min":1.0,"avg":2.5,"p95":3.0,"max":4.0}})"},
      {R"({"cpu":{"min":1,"p95":3}})", "error: missing field `avg`"},
      {R"({"cpu":{"min":1,"avg":"2","p95":3,"max":4}})", R"(error: invalid type: string "2", expected f64)"},
      {R"({"cpu":[1,2,3]})", "error: invalid length 3, expected struct Stat with 4 elements"},
      {R"({"cpu":[1,2,3,4,5]})", "error: invalid length 5, expected fewer elements in array"},
      {R"({"cpu":5})", "error: invalid type: integer `5`, expected struct Stat"},
      {"[]", "error: invalid type: sequence, expected a map"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelk
