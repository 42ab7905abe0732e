/*
 * Follows a request into the log: audit_fields picks host, target and command out of the request
 * body, fill_audit_fields masks, redacts and cuts them into an AuditRecord, and
 * request_event_fields turns that record into the event's JSON. The exit code takes a path of its
 * own, read from the result. The last two tests pin the method table, whose row order, quiet flags
 * and homes are compared with lists written out here. A change to the methods therefore has to be
 * made in those lists too.
 */
#include "engine/audit_fields.h"

#include <gtest/gtest.h>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/log/audit_log.h"
#include "engine/audited_call.h"
#include "engine/daemon/client.h"
#include "engine/dispatch.h"
#include "core/protocol/request_methods.h"

namespace pelk {
namespace {

// The host and target are compared as audit_fields returns them, the command only after it has
// passed into a record, because a send's text and its marks are joined there. Unset fields are
// wanted as nullopt, not as empty strings.
TEST(AuditFields, EachMethodNamesItsHostTargetAndCommand) {
  ExecParams exec{.host = "h1,h2", .command = "ls", .sudo = true};
  // The three copies differ in where a host is named. copy_in has one at both ends and its
  // source's h1 is wanted as the host; copy_up has only the destination's h2; copy_local has none,
  // so its host stays unset.
  req::Copy copy_in{.srcs = {{"h1", "/etc/a"}, {std::nullopt, "/tmp/b"}}, .dst = {"h2", "/srv"}};
  req::Copy copy_up{.srcs = {{std::nullopt, "a"}}, .dst = {"h2", "/srv"}};
  req::Copy copy_local{.srcs = {{std::nullopt, "a"}}, .dst = {std::nullopt, "b"}};
  struct Case {
    const char* name;
    RequestBody body;
    AuditFields want;
  };
  // Lengths count characters, not bytes: the pasted text takes 6 bytes, since its é takes two, and
  // is wanted as 5 chars. Each mark brings its own leading space, which is why keys or Enter
  // without text give a command that starts with a space.
  const std::vector<Case> cases = {
      {"exec with sudo", exec, {"h1,h2", std::nullopt, "[sudo] ls"}},
      {"exec_start", req::ExecStart{"op1", exec}, {"h1,h2", "op1", "[sudo] ls"}},
      {"job_start ignores sudo", JobStartParams{.host = "h", .command = "run", .sudo = true}, {"h", std::nullopt, "run"}},
      {"session_run", req::SessionRun{.id = "s1", .command = "make"}, {std::nullopt, "s1", "make"}},
      {"pasted input is described, not recorded",
       req::SessionSend{.id = "s1", .text = "h\xc3\xa9llo", .enter = true, .paste = true},
       {std::nullopt, "s1", "[paste: 5 chars] [enter]"}},
      {"typed input is described, not recorded", req::SessionSend{.id = "s1", .text = "hunter2", .keys = "C-c"},
       {std::nullopt, "s1", "[text: 7 chars] [keys:C-c]"}},
      {"keys alone follow an empty text part", req::SessionSend{.id = "s1", .keys = "down*3,enter"},
       {std::nullopt, "s1", " [keys:down*3,enter]"}},
      {"enter alone follows an empty text part", req::SessionSend{.id = "s1", .enter = true},
       {std::nullopt, "s1", " [enter]"}},
      {"operation id", req::OperationWait{.id = "op2"}, {std::nullopt, "op2", std::nullopt}},
      {"job prune with host", req::JobPrune{.host = "h"}, {"h", std::nullopt, std::nullopt}},
      {"file write", req::FileWrite{.host = "h", .path = "/x"}, {"h", "/x", std::nullopt}},
      {"copy from a host", copy_in, {"h1", "h1:/etc/a /tmp/b -> h2:/srv", std::nullopt}},
      {"copy to a host", copy_up, {"h2", "a -> h2:/srv", std::nullopt}},
      {"copy between local paths", copy_local, {std::nullopt, "a -> b", std::nullopt}},
      {"host test", req::HostTest{"h"}, {"h", std::nullopt, std::nullopt}},
      {"host disconnect names nothing", req::HostDisconnect{"h"}, {}},
      {"job list names nothing", req::JobList{.host = "h"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditFields got = audit_fields(Request{c.body});
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.target, c.want.target);
    // As the record takes it: a send's marks follow its text.
    AuditRecord record = new_audit_record("x");
    // The mask holds no secret here, so the wanted commands show what was picked from the request
    // and not the work of the mask.
    fill_audit_fields(record, got, SecretMask{});
    EXPECT_EQ(record.command, c.want.command);
  }
}

TEST(AuditFields, CommandsAreMaskedRedactedThenCut) {
  // The bound is 500 bytes of text and the ellipsis comes on top: 600 letters are kept as 500
  // letters plus "…", which is longer than 500 bytes.
  EXPECT_EQ(audit_command_text(std::string(600, 'a')), std::string(500, 'a') + "…");
  // A two-byte character across byte 500 is left out whole.
  std::string straddle = std::string(499, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(audit_command_text(straddle), std::string(499, 'a') + "…");
  // A text of exactly 500 bytes is within the bound, so it is neither cut nor given an ellipsis.
  EXPECT_EQ(audit_command_text(std::string(500, 'a')), std::string(500, 'a'));

  // The empty entry must change nothing: taken as a pattern it would match between all characters.
  // The stars do not tell the secret's length, as 11 characters become 6 stars.
  std::string masked = audit_command_text("echo s3cr3tvalue | login", {"s3cr3tvalue", "", "ab"});
  EXPECT_EQ(masked, "echo ****** | login");

  // The whole command is redacted before the cut: a password far into a long command never
  // survives as a fragment the redaction did not recognise.
  std::string long_command = std::string(3990, 'x') + " --password=correcthorsebattery";
  std::string kept = audit_command_text(long_command);
  EXPECT_EQ(kept.find("correct"), std::string::npos);
  EXPECT_EQ(kept.size(), 500 + std::string("…").size());
}

// The request's mask: a stored password typed into the command is masked as the output masks it.
TEST(AuditFields, TheRequestsMaskMasksTheCommand) {
  SecretMask mask;
  mask.add("HostPassXYZ7");
  AuditRecord record = new_audit_record("exec");
  AuditFields fields{.host = "web", .target = std::nullopt, .command = "echo HostPassXYZ7 > /tmp/f"};
  fill_audit_fields(record, fields, mask);
  EXPECT_EQ(record.host, "web");
  EXPECT_EQ(record.command, "echo ****** > /tmp/f");
}

// A send's text is cut to the bound, its keys and Enter follow whole; the mask and the redaction
// reach both.
TEST(AuditFields, ASendsMarksFollowTheCutOfItsText) {
  SecretMask mask;
  mask.add("HostPassXYZ7");
  struct Case {
    const char* name;
    AuditFields fields;
    std::string want;
  };
  // The bound applies to the text alone, so a command may end up longer than a cut text. In the
  // first case 500 letters, the ellipsis and 19 bytes of marks are all kept.
  const std::vector<Case> cases = {
      {"a long text keeps its marks",
       {.command = std::string(600, 'a'), .command_marks = " [keys:C-c] [enter]"},
       std::string(500, 'a') + "…" + " [keys:C-c] [enter]"},
      {"marks alone follow an empty text", {.command = "", .command_marks = " [keys:down]"}, " [keys:down]"},
      {"a secret among the keys is masked",
       {.command = "HostPassXYZ7", .command_marks = " [keys:HostPassXYZ7]"},
       "****** [keys:******]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that no command is left over from the one before.
    AuditRecord record = new_audit_record("session_send");
    fill_audit_fields(record, c.fields, mask);
    EXPECT_EQ(record.command, c.want);
  }
}

// A code is taken from a single object or from a list of exactly one. Two results give none, even
// though each has a code, because neither speaks for the whole request.
TEST(AuditFields, ExitCodeComesFromOneResult) {
  struct Case {
    const char* result;
    std::optional<std::int64_t> code;
  };
  // The code must be an integer that fits std::int64_t. 18446744073709551615 is 2^64 - 1 and gives
  // nothing instead of wrapping round to -1; 2.5 is not rounded, and a bare 7 is no object to look
  // in.
  const Case cases[] = {
      {R"({"exit_code":3})", 3},         {R"([{"exit_code":-1}])", -1},
      {R"([{"exit_code":1},{"exit_code":2}])", std::nullopt},
      {R"({"exit_code":2.5})", std::nullopt}, {R"({"exit_code":18446744073709551615})", std::nullopt},
      {R"({"pong":true})", std::nullopt}, {"7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(result_exit_code(JsonValue::parse(c.result)), c.code) << c.result;
}

// The request event carries the audit record without its stamp, its last member first; readers
// of the event log rely on that order.
TEST(RequestEvent, FieldsKeepTheirOrder) {
  // One record with many fields set and one with hardly any: members without a value are left out
  // of the event, and ok is true unless set otherwise.
  AuditRecord full;
  full.ts = "2026-10-30T11:39:08.123+08:00";
  full.action = "exec";
  full.host = "web";
  full.exit_code = -1;
  full.duration_ms = 5;
  full.ok = false;
  full.error = "REMOTE: x";
  full.client_pid = 7;
  AuditRecord plain;
  plain.ts = full.ts;
  plain.action = "ping";
  struct Case {
    const AuditRecord* record;
    bool quiet;
    std::optional<ErrorCode> code;
    std::string_view fields;
  };
  // Which member comes first depends on what the record holds: client_pid is last in the full
  // record and moves to the front, while in the plain one that is ok, ahead of action. The quiet
  // flag and then the error code follow the record's members, and without a code there is no
  // error_code member.
  const Case cases[] = {
      {&full, false, ErrorCode::Remote,
       R"({"client_pid":7,"action":"exec","host":"web","exit_code":-1,"duration_ms":5,"ok":false,"error":"REMOTE: x",)"
       R"("quiet":false,"error_code":"REMOTE"})"},
      {&plain, true, std::nullopt, R"({"ok":true,"action":"ping","quiet":true})"},
  };
  for (const auto& c : cases) {
    // Compared as text, so that a change in the order of members fails the test.
    EXPECT_EQ(json_to_compact_text(request_event_fields(*c.record, c.quiet, c.code)), c.fields);
  }
}

TEST(MethodTable, RowsFollowTheMethodOrder) {
  const auto& rows = method_table();
  // The same index must stand for the same method in both tables, so a method inserted into one
  // needs its row at the same place in the other. Each row also needs a handler that is set.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, request_methods()[i].name) << i;
    EXPECT_TRUE(rows[i].handler) << rows[i].name;
  }
  // The action can differ from the method's name, and this row is found by its index: a method
  // inserted before it moves it.
  EXPECT_EQ(rows[37].action, "cp");
  std::vector<std::string_view> quiet;
  // Names are gathered in table order, so the comparison fixes which methods are quiet and also
  // their order.
  for (const auto& r : rows) {
    if (r.quiet) quiet.push_back(r.name);
  }
  EXPECT_EQ(quiet, (std::vector<std::string_view>{"ping", "daemon_status", "session_screen", "session_peek",
                                                  "session_list", "forward_list"}));
}

// Operations, sessions and forwards outlive a command: a --no-daemon client must refuse them.
TEST(MethodTable, OnlyTheDaemonAnswersOperationsSessionsAndForwards) {
  std::vector<std::string_view> daemon_only;
  for (const auto& r : method_table()) {
    if (r.home == MethodHome::DaemonOnly) daemon_only.push_back(r.name);
  }
  EXPECT_EQ(daemon_only,
            (std::vector<std::string_view>{"exec_start", "operation_status", "operation_wait", "operation_read",
                                           "operation_cancel", "operation_list", "session_open", "session_run",
                                           "session_send", "session_read", "session_expect", "session_screen",
                                           "session_peek", "session_resize", "session_close", "session_list",
                                           "forward_add", "forward_list", "forward_stop"}));
  struct Case {
    Request request;
    bool needs;
  };
  // Default-built bodies are enough, since the answer depends on the method and not on its
  // parameters. The listings show that even a request that only reads needs the daemon when what
  // it lists lives there, while a job list does not.
  const Case cases[] = {
      {Request{req::ForwardList{}}, true}, {Request{req::SessionList{}}, true},  {Request{req::OperationList{}}, true},
      {Request{ExecParams{}}, false},      {Request{req::JobList{}}, false},     {Request{req::Ping{}}, false},
      {Request{req::Copy{}}, false},       {Request{req::Logs{}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_daemon(c.request), c.needs) << c.request.method_name();
}

}  // namespace
}  // namespace pelk
