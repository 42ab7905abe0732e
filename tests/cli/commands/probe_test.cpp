// The health and log commands' requests from their command lines, and the text of a status
// answer that covers several hosts.
#include "cli/commands/probe.h"

#include <gtest/gtest.h>

#include "cli/commands/parse_support.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"

namespace pelk::cli {
namespace {

using test::joined;
using test::parse;

// Takes a command line through the parser and then through the request builder for the record it
// gave, so the request tests cover both steps as one path. A parse failure is reported here and
// returned as an Internal error, because ASSERT cannot be used in a function that returns a value.
// A command that is not status, perf or diag is taken for logs, and std::get throws if it is
// something else.
Result<Request> request_of(const std::vector<std::string_view>& args) {
  auto parsed = parse(args);
  EXPECT_TRUE(parsed) << joined(args) << ": " << (parsed ? "" : parsed.error().text);
  if (!parsed) return fail(ErrorCode::Internal, "parse");
  auto& command = parsed->command.value;
  if (auto* s = std::get_if<Status>(&command)) return status_request(*s);
  if (auto* p = std::get_if<Perf>(&command)) return perf_request(*p);
  if (auto* d = std::get_if<Diag>(&command)) return diag_request(*d);
  return logs_request(std::get<Logs>(command));
}

TEST(ProbeRequests, CommandLinesToRequests) {
  struct Case {
    std::vector<std::string_view> args;
    std::string request;
  };
  // Durations go in as text and come out in milliseconds: `1m` gives 60000 and `0.5s` gives 500.
  // Rows without options pin the defaults, such as 20000 and 2000 for perf.
  const Case cases[] = {
      {{"status", "web"}, R"({"method":"status","params":{"host":"web","only":[],"top":8,"sudo":false}})"},
      {{"status", "@prod", "--only", "cpu,disk", "--top", "3", "--sudo"},
       R"({"method":"status","params":{"host":"@prod","only":["cpu","disk"],"top":3,"sudo":true}})"},
      {{"perf", "web"},
       R"({"method":"perf","params":{"host":"web","duration_ms":20000,"interval_ms":2000,"series":false}})"},
      {{"perf", "web", "--duration", "1m", "--interval", "0.5s", "--series"},
       R"({"method":"perf","params":{"host":"web","duration_ms":60000,"interval_ms":500,"series":true}})"},
      {{"diag", "web", "--sudo"}, R"({"method":"diag","params":{"host":"web","sudo":true}})"},
      {{"logs", "web", "--grep", "fail|err", "--since", "2h", "--priority", "err", "--tail", "20", "--unit", "nginx"},
       R"({"method":"logs","params":{"host":"web","unit":"nginx","file":null,"since":"2h","grep":"fail|err",)"
       R"("priority":"err","tail":20,"sudo":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto request = request_of(c.args);
    ASSERT_TRUE(request) << request.error().message;
    // Comparing the text rather than the values also pins the key order and that absent logs
    // options are sent as null.
    EXPECT_EQ(request_to_json_text(*request), c.request);
  }
}

TEST(ProbeRequests, RefusedBeforeSending) {
  auto both = request_of({"logs", "web", "--unit", "a", "--file", "/b"});
  ASSERT_FALSE(both);
  // Usage shows that the builder refused the line: a parse failure would come back from request_of
  // as Internal.
  EXPECT_EQ(both.error().code, ErrorCode::Usage);
  EXPECT_EQ(both.error().message, "use either --unit or --file");
  EXPECT_EQ(both.error().hint, std::nullopt);
  auto duration = request_of({"perf", "web", "--duration", "soon"});
  ASSERT_FALSE(duration);
  EXPECT_EQ(duration.error().code, ErrorCode::Usage);
  auto interval = request_of({"perf", "web", "--interval", "x"});
  EXPECT_FALSE(interval);
}

TEST(StatusAnswerText, SeveralHostsWithAnError) {
  const std::string report =
      R"({"host":"a","os":{"kind":"linux","kernel":"6","arch":"x","hostname":"h","uptime_secs":5},)"
      R"("services_checked":false,"collected_at":"t","duration_ms":1})";
  // Three elements: a report, a failed host with a hint, and an error with neither host nor
  // message, for which the text puts "?" in both places.
  auto list = parse_json_value("[" + report +
                               R"(,{"host":"b","error":{"code":"CONNECT","message":"[b] refused","hint":"check it"}},)"
                               R"({"error":{}}])");
  ASSERT_TRUE(list);
  auto text = status_answer_text(std::move(*list));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "a  linux (linux 6 x)  up 5s\n\n"
            "=== b (error) ===\n[b] refused\nhint: check it\n\n"
            "=== ? (error) ===\n?\n\n");

  // One element that is not an object fails the whole text, even after a good report.
  auto with_null = parse_json_value("[" + report + ",null]");
  ASSERT_TRUE(with_null);
  auto bad = status_answer_text(std::move(*with_null));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_TRUE(bad.error().message.starts_with("unexpected response: ")) << bad.error().message;
}

TEST(StatusAnswerText, ExitCodeOfTheFailedHosts) {
  // Hosts whose errors share an exit code give that code: AUTH and SECRET both lead to 77.
  // Differing codes, as AUTH with CONNECT, give 1, and an error code the client does not know
  // gives 125. A null element counts as no failure here, though the text function refuses it.
  struct Case {
    const char* answer;
    int code;
  } cases[] = {
      {R"({"host":"a"})", 0},
      {R"([{"host":"a"},{"host":"b"}])", 0},
      {R"([{"host":"a"},{"host":"b","error":{"code":"CONNECT","message":"m"}}])", 69},
      {R"([{"host":"a","error":{"code":"AUTH","message":"m"}},{"host":"b","error":{"code":"SECRET","message":"m"}}])",
       77},
      {R"([{"host":"a","error":{"code":"AUTH","message":"m"}},{"host":"b","error":{"code":"CONNECT","message":"m"}}])",
       1},
      {R"([{"host":"a"},{"host":"b","error":{"code":"NEW_KIND","message":"m"}}])", 125},
      {R"([{"host":"a"},null])", 0},
  };
  for (const auto& c : cases) {
    auto answer = parse_json_value(c.answer);
    ASSERT_TRUE(answer) << c.answer;
    EXPECT_EQ(status_answer_exit_code(*answer), c.code) << c.answer;
  }
}

}  // namespace
}  // namespace pelk::cli
