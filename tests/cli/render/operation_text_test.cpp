/*
 * Covers the rendering of stored operations: the exit code chosen from state, results and error,
 * the text split over stdout and stderr, and the JSON form. Records reach the printer as JSON
 * values and must be read as a whole record before output starts, in either form. The exit code of
 * finished results comes from the same per-host rules as a direct run. Reading and listing work on
 * the raw JSON and put placeholders where members are missing.
 */
#include "cli/render/operation_text.h"

#include <gtest/gtest.h>

#include "cli/render/render_support.h"
#include "core/json/value.h"

namespace pelk::cli {
namespace {

// Fills in the plain fields and leaves result and error unset, so each test adds what should
// decide.
OperationRecord record(std::string state) {
  OperationRecord r;
  r.id = "op1";
  r.state = std::move(state);
  r.created_at = "2025-01-02T03:04:05Z";
  r.fingerprint = "f";
  return r;
}

// State comes first. Unknown gives 125 whatever else the record holds; running and queued give 124
// after a wait and 0 otherwise, even with partial results. After that a non-empty result list
// decides, then a cancellation with 130, then the error's own code, and 0 if nothing is left.
TEST(OperationExitCode, FirstRowThatMatches) {
  struct Case {
    const char* what;
    OperationRecord record;
    bool waited;
    int code;
  };
  // Changes a copy and returns it, which lets a case be written as one expression.
  auto with = [](OperationRecord r, auto change) {
    change(r);
    return r;
  };
  const Error auth{ErrorCode::Auth, "denied", std::nullopt};
  const Error daemon{ErrorCode::Daemon, "daemon stopped", std::nullopt};
  // Exit code 3 differs from the codes of the states and errors used below, so a 3 shows that the
  // results decided.
  const std::vector<ExecResult> failing{test::exec_result("web", 3)};
  const Case cases[] = {
      {"running", record("running"), false, 0},
      {"running after a wait", record("running"), true, 124},
      {"queued after a wait", record("queued"), true, 124},
      {"running with results after a wait", with(record("running"), [&](auto& r) { r.result = failing; }), true, 124},
      {"unknown with results and an error", with(record("unknown"), [&](auto& r) {
         r.result = failing;
         r.error = auth;
       }), false, 125},
      {"completed: the results decide", with(record("completed"), [&](auto& r) { r.result = failing; }), false, 3},
      {"cancelled with results: they decide", with(record("cancelled"), [&](auto& r) { r.result = failing; }), false, 3},
      {"cancelled without results", record("cancelled"), false, 130},
      {"failed with an auth error", with(record("failed"), [&](auto& r) { r.error = auth; }), false, 77},
      {"failed with a daemon error", with(record("failed"), [&](auto& r) { r.error = daemon; }), false, 125},
      {"completed, nothing", record("completed"), true, 0},
      {"failed, nothing", record("failed"), false, 0},
      {"states compare exactly", record("Running"), true, 0},
      // An empty result list says nothing about the outcome: the cancellation or the error still
      // decides, never a 0 that reads as success.
      {"cancelled with an empty result list", with(record("cancelled"), [](auto& r) { r.result.emplace(); }), false,
       130},
      {"failed with an empty result list and an error", with(record("failed"), [&](auto& r) {
         r.result.emplace();
         r.error = auth;
       }), false, 77},
      {"completed with an empty result list", with(record("completed"), [](auto& r) { r.result.emplace(); }), false, 0},
  };
  // "Running" with a capital is not taken for an unfinished state; that is why it gives 0 after a
  // wait and not 124.
  for (const Case& c : cases) EXPECT_EQ(operation_exit_code(c.record, c.waited), c.code) << c.what;
}

TEST(ErrorTextForm, NameMessageAndHint) {
  EXPECT_EQ(error_text_form(Error{ErrorCode::NotFound, "no such host", std::nullopt}), "NotFound: no such host");
  EXPECT_EQ(error_text_form(Error{ErrorCode::HostKeyMismatch, "changed", "ask the user"}),
            "HostKeyMismatch: changed (hint: ask the user)");
}

TEST(RenderOperationRecord, Text) {
  // Partial output is shown, but the header has no exit= because the command has not ended. The
  // two follow-up commands are printed in its place, and the wait turns into 124.
  OperationRecord running = record("running");
  running.result = std::vector<ExecResult>{test::exec_result("web", 0, "half\n")};
  EXPECT_EQ(render_operation_record(running, true),
            (ResultText{"operation=op1 state=running\nhalf\nread: pelk operation read op1\nwait: pelk operation wait op1\n",
                        "", 124}));

  // There is no result to print, so the header takes 69 from the Connect error, and the message
  // goes to stderr with its hint.
  OperationRecord failed = record("failed");
  failed.error = Error{ErrorCode::Connect, "connection refused", "is sshd running?"};
  EXPECT_EQ(render_operation_record(failed, false),
            (ResultText{"operation=op1 state=failed exit=69\n",
                        "error: Connect: connection refused (hint: is sshd running?)\n", 69}));

  // The line itself says how a finished command ended, not only the note on stderr.
  OperationRecord completed = record("completed");
  // The command's text follows the header on stdout, while the exit note goes to stderr. With exit
  // 0, in the next check, that note is left out.
  completed.result = std::vector<ExecResult>{test::exec_result("web", 3, "out\n")};
  EXPECT_EQ(render_operation_record(completed, true),
            (ResultText{"operation=op1 state=completed exit=3\nout\n", "[pelk] exit=3 time=1.2s\n", 3}));
  completed.result = std::vector<ExecResult>{test::exec_result("web", 0, "out\n")};
  EXPECT_EQ(render_operation_record(completed, false),
            (ResultText{"operation=op1 state=completed exit=0\nout\n", "", 0}));
  EXPECT_EQ(render_operation_record(record("cancelled"), false),
            (ResultText{"operation=op1 state=cancelled exit=130\n", "", 130}));

  // The header names no exit code although 125 is returned, since how the command ended is not
  // known. The stored result is still shown, after the error, and its exit 1 does not decide.
  OperationRecord unknown = record("unknown");
  unknown.error = Error{ErrorCode::Daemon, "daemon restarted", std::nullopt};
  unknown.result = std::vector<ExecResult>{test::exec_result("web", 1, "", "bad")};
  EXPECT_EQ(render_operation_record(unknown, false),
            (ResultText{"operation=op1 state=unknown\n",
                        "error: Daemon: daemon restarted\nbad\n[pelk] exit=1 time=1.2s\n", 125}));
}

TEST(PrintOperationRecord, ReadsTheRecordBeforePrintingAnything) {
  // Three ways to be no record: a required member is missing, a member has the wrong type, or the
  // value is not an object.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"id":"op1","state":"running","created_at":"t","hosts":{}})", "missing field `fingerprint`"},
      {R"({"id":"op1","state":3,"created_at":"t","hosts":{},"fingerprint":"f"})", "invalid type"},
      {R"("running")", "invalid type"},
  };
  for (const auto& [json, part] : bad) {
    SCOPED_TRACE(json);
    // JSON mode could print the value without reading it; running both modes makes sure that a bad
    // record is refused there too, with nothing written.
    for (bool as_json : {false, true}) {
      test::Captured capture;
      auto printed = print_operation_record(as_json, JsonValue::parse(json), false);
      ASSERT_FALSE(printed);
      EXPECT_EQ(printed.error().code, ErrorCode::Internal);
      EXPECT_TRUE(printed.error().message.starts_with("unexpected response: ")) << printed.error().message;
      EXPECT_NE(printed.error().message.find(part), std::string::npos) << printed.error().message;
      EXPECT_FALSE(printed.error().hint);
      EXPECT_EQ(capture.out(), "");
      EXPECT_EQ(capture.err(), "");
    }
  }
}

TEST(PrintOperationRecord, JsonIsTheValueAsReceived) {
  // Members in the daemon's order, unknown ones kept; `result`, `error` and
  // `persistence_error` may be missing.
  const std::string json =
      R"({"state":"cancelled","id":"op1","hosts":{"web":{"state":"sent","stdout_path":"/o","stderr_path":null}},)"
      R"("created_at":"t","fingerprint":"f","extra":1})";
  test::Captured capture;
  auto printed = print_operation_record(true, JsonValue::parse(json), false);
  ASSERT_TRUE(printed) << printed.error().message;
  // The record is still read in JSON mode, because the code comes from it: cancelled without
  // results gives 130.
  EXPECT_EQ(*printed, 130);
  EXPECT_EQ(capture.out(), json + "\n");
  EXPECT_EQ(capture.err(), "");
}

TEST(OperationReadAndList, Text) {
  // The text counts only as a string, so the number 1 leaves an empty line. next_offset is printed
  // as JSON, so a string keeps its quotes and a missing one reads null. An array has none of the
  // members and gets all the placeholders.
  const std::pair<std::string, std::string> reads[] = {
      {R"({"text":"hello","next_offset":5,"state":"running"})", "hello\n[pelk next_offset=5 state=running]\n"},
      {R"({"text":"x"})", "x\n[pelk next_offset=null state=?]\n"},
      {R"({"text":1,"next_offset":"7","state":null})", "\n[pelk next_offset=\"7\" state=?]\n"},
      {R"([])", "\n[pelk next_offset=null state=?]\n"},
  };
  for (const auto& [json, text] : reads) EXPECT_EQ(operation_read_text(JsonValue::parse(json)), text) << json;

  // An element that is no object, like 7, still takes a row of its own, so the rows match the
  // elements. A value that is no array gives no text at all.
  const std::pair<std::string, std::string> lists[] = {
      {R"([{"id":"a","state":"running"},{"id":"b"},{"state":"completed"},7])",
       "a running\nb ?\n? completed\n? ?\n"},
      {R"([])", ""},
      {R"({"id":"a"})", ""},
  };
  for (const auto& [json, text] : lists) EXPECT_EQ(operation_list_text(JsonValue::parse(json)), text) << json;
}

}  // namespace
}  // namespace pelk::cli
