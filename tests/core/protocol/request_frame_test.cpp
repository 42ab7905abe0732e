// The request frame (method and params in either order, the array form), what differs between the roads,
// positions, nesting, and the encoder's round trip for all 45 methods.
#include <string>

#include "core/json/schema.h"
#include "core/json/text_source.h"
#include "core/json/writer.h"
#include "core/protocol/request_methods.h"
#include "core/protocol/request_schemas.h"
#include "core/protocol/request_test_support.h"

namespace pelk {
namespace {

using test::Road;

// Folds both results into one string, so a table row can expect either: a refusal becomes "error:
// " plus the message and its position, and a success is written back as JSON. Writing it back also
// shows what the decoder kept. For example `{"id":1,"method":"ping"}` comes back as
// `{"method":"ping"}`, since keys the frame doesn't know are dropped.
std::string text_outcome(std::string_view text) {
  auto r = request_from_json_text(text);
  // `text()` is the message together with the position, when there is one. Assertions that should
  // hold wherever the error arose compare `message` instead, as the last check of the nesting test
  // does.
  if (!r) return "error: " + r.error().text();
  return request_to_json_text(*r);
}

// Takes the other road: the whole text is parsed into a value first, and only that value is
// decoded. Syntax errors therefore surface before the request decoder runs, and the separate "bad
// test input" prefix keeps them apart from the decoder's own refusals. Rows with a trailing comma
// expect that prefix here.
std::string tree_outcome(std::string_view text) {
  auto tree = parse_json_value(text);
  if (!tree) return "bad test input: " + tree.error().text();
  // The tree is moved into the decoder, so it must not be read after this call.
  auto r = deserialize_request_from_value(std::move(*tree));
  if (!r) return "error: " + r.error().text();
  return request_to_json_text(*r);
}

// The tail of the unknown method message, name for name in the order the decoder lists them. The
// order is also the method numbering: `ping` is 0 and `file_ls` is 35, the index the usage error
// test expects. A new method has to be added here at its own place, or each unknown variant row
// fails.
const std::string kAllNames =
    "one of `ping`, `shutdown`, `daemon_status`, `host_test`, `host_trust`, `host_disconnect`, `key_deploy`, "
    "`exec`, `exec_start`, `operation_status`, `operation_wait`, `operation_read`, `operation_cancel`, "
    "`operation_list`, `session_open`, `session_run`, `session_send`, `session_read`, `session_expect`, "
    "`session_screen`, `session_peek`, `session_resize`, `session_close`, `session_list`, `job_start`, "
    "`job_status`, `job_logs`, `job_wait`, `job_kill`, `job_rm`, `job_list`, `job_prune`, `file_read`, "
    "`file_write`, `file_edit`, `file_ls`, `file_stat`, `copy`, `status`, `perf`, `diag`, `logs`, "
    "`forward_add`, `forward_list`, `forward_stop`";

// Pins the accepted shapes and the message of each refusal. Positions point at the last character
// read: in `{"method":"Ping"}` the value fills columns 11 to 16, so the error is at 16. With
// params first they are set aside until the method is known, which is why
// `{"params":{"host":5},"method":"nosuch"}` complains of the name and not of the 5. A method may
// also be an object with one key whose value is null.
TEST(RequestFrame, MethodAndParamsInEitherOrderAmongOtherKeys) {
  struct Case {
    std::string in;
    std::string text;  // outcome from JSON text
    std::string tree;  // outcome from a value tree; empty: the same as from text, without position
  } cases[] = {
      {R"({"params":null,"method":"ping"})", R"({"method":"ping"})", ""},
      {R"({"id":[1,{"x":null}],"method":"ping","z":{}})", R"({"method":"ping"})", ""},
      {R"({"params":{"host":"h"},"x":1,"method":"host_test","y":[]})", R"({"method":"host_test","params":{"host":"h"}})", ""},
      {R"({"method":"p\u0069ng"})", R"({"method":"ping"})", ""},
      {"{}", "error: missing field `method` at line 1 column 2", "error: missing field `method`"},
      {R"({"params":{"host":"h1"}})", "error: missing field `method` at line 1 column 24", "error: missing field `method`"},
      {R"({"id":1})", "error: missing field `method` at line 1 column 8", "error: missing field `method`"},
      {R"({"method":"Ping"})", "error: unknown variant `Ping`, expected " + kAllNames + " at line 1 column 16",
       "error: unknown variant `Ping`, expected " + kAllNames},
      {R"({"method":""})", "error: unknown variant ``, expected " + kAllNames + " at line 1 column 12",
       "error: unknown variant ``, expected " + kAllNames},
      {R"({"params":{"host":5},"method":"nosuch"})",
       "error: unknown variant `nosuch`, expected " + kAllNames + " at line 1 column 38",
       "error: unknown variant `nosuch`, expected " + kAllNames},
      {R"({"method":{"ping":null}})", R"({"method":"ping"})", ""},
      {R"({"method":{"ping":1}})", "error: invalid type: integer `1`, expected unit at line 1 column 19",
       "error: invalid type: integer `1`, expected unit"},
      {R"({"method":{"pong":1}})", "error: unknown variant `pong`, expected " + kAllNames + " at line 1 column 17",
       "error: unknown variant `pong`, expected " + kAllNames},
      {R"({"method":5})", "error: expected value at line 1 column 11", "error: invalid type: integer `5`, expected string or map"},
      {R"({"method":null})", "error: expected value at line 1 column 11", "error: invalid type: null, expected string or map"},
      {R"({"method":{}})", "error: expected value at line 1 column 12",
       "error: invalid value: map, expected map with a single key"},
      {R"({"method":{"ping":null,"x":1}})", "error: expected value at line 1 column 22",
       "error: invalid value: map, expected map with a single key"},
      {R"(["ping",null])", R"({"method":"ping"})", ""},
      {R"(["host_test",{"host":"h"}])", R"({"method":"host_test","params":{"host":"h"}})", ""},
      {R"(["ping"])", "error: invalid length 1, expected adjacently tagged enum Request at line 1 column 8",
       "error: invalid length 1, expected adjacently tagged enum Request"},
      {"[]", "error: invalid length 0, expected adjacently tagged enum Request at line 1 column 2",
       "error: invalid length 0, expected adjacently tagged enum Request"},
      {R"(["ping",null,1])", "error: trailing characters at line 1 column 14",
       "error: invalid length 3, expected fewer elements in array"},
      {R"(["ping",null,])", "error: trailing comma at line 1 column 14", "bad test input: trailing comma at line 1 column 14"},
      {R"([5,null])", "error: invalid type: integer `5`, expected variant identifier at line 1 column 2",
       "error: invalid type: integer `5`, expected variant identifier"},
      {R"("ping")", "error: invalid type: string \"ping\", expected adjacently tagged enum Request at line 1 column 6",
       "error: invalid type: string \"ping\", expected adjacently tagged enum Request"},
      {"null", "error: invalid type: null, expected adjacently tagged enum Request at line 1 column 4",
       "error: invalid type: null, expected adjacently tagged enum Request"},
      {"7", "error: invalid type: integer `7`, expected adjacently tagged enum Request at line 1 column 1",
       "error: invalid type: integer `7`, expected adjacently tagged enum Request"},
      // A malformed value under an unknown key still fails.
      {R"({"x":[1,],"method":"ping"})", "error: trailing comma at line 1 column 9", "bad test input: trailing comma at line 1 column 9"},
      // The first failing step wins.
      {R"({"method":"host_test","params":{"host":5},"method":"ping"})",
       "error: invalid type: integer `5`, expected a string at line 1 column 40",
       // A tree keeps the later "method".
       "error: invalid type: map, expected unit variant Request::Ping"},
  };
  // Each input runs on both roads. An empty `tree` falls back to `text`, which suits only
  // successes in this table: errors from text carry a position and those from a tree don't, so
  // each error row has to spell out both. Printing the input tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome(c.in), c.text) << c.in;
    EXPECT_EQ(tree_outcome(c.in), c.tree.empty() ? c.text : c.tree) << c.in;
  }
}

// From text, a repeated key is refused at the closing quote of its second appearance: in
// `{"method":"ping","method":"ping"}` that is column 25. When params come before the method, the
// repeat must survive in the kept copy until the record is read, and the error then carries the
// position where the method ended. In the first params-first row with `host` twice that is column
// 54, the end of `"host_test"`.
TEST(RequestFrame, RepeatedKeysFailOnlyWhereTheyCanBeSeen) {
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {R"({"method":"ping","method":"ping"})", "error: duplicate field `method` at line 1 column 25"},
      {R"({"method":"ping","params":null,"method":"ping"})", "error: duplicate field `method` at line 1 column 39"},
      {R"({"method":"host_test","params":{"host":"h1"},"method":"ping"})", "error: duplicate field `method` at line 1 column 53"},
      {R"({"params":{},"params":{}})", "error: duplicate field `params` at line 1 column 21"},
      {R"({"params":null,"method":"ping","params":null})", "error: duplicate field `params` at line 1 column 39"},
      // Inside params, with the method first and last.
      {R"({"method":"host_test","params":{"host":"a","host":"b"}})", "error: duplicate field `host` at line 1 column 49"},
      {R"({"params":{"host":"a","host":"b"},"method":"host_test"})", "error: duplicate field `host` at line 1 column 54"},
      {R"({"method":"host_trust","params":{"host":"a","fingerprint":null,"fingerprint":"SHA256:x"}})",
       "error: duplicate field `fingerprint` at line 1 column 76"},
      {R"({"method":"exec","params":{"host":"a","host":"a","command":"c"}})", "error: duplicate field `host` at line 1 column 44"},
      {R"({"method":"session_send","params":{"id":"s","wait_ms":1,"timeout_ms":1,"wait":{"until":"a","until":"b"}}})",
       "error: duplicate field `until` at line 1 column 98"},
      {R"({"params":{"srcs":[],"dst":{"path":"/"},"opts":{"all":true,"all":true}},"method":"copy"})",
       "error: duplicate field `all` at line 1 column 87"},
      {R"({"params":{"host":"h","responders":[{"pattern":"p","pattern":"q"}]},"method":"session_open"})",
       "error: duplicate field `pattern` at line 1 column 91"},
  };
  // Only the text road is run here, because parsing into a tree has already merged the repeats
  // before the decoder could see them.
  for (const auto& c : cases) EXPECT_EQ(text_outcome(c.in), c.text) << c.in;

  // A value tree holds each key once: the later value stands.
  EXPECT_EQ(tree_outcome(R"({"method":"host_test","params":{"host":"a","host":"b"}})"),
            R"({"method":"host_test","params":{"host":"b"}})");
}

// Over-long arrays, and a null in an exec's params, which its reader of buffered params names by
// the unit value it was kept as.
TEST(RequestFrame, WhatEachRoadNamesOnItsOwn) {
  // Expected messages leave out the "error: " prefix, which the loop adds, and carry no position.
  // The over-long rows show why the roads differ. With 13 elements for the 12 fields of
  // `ExecParams`, the line reader stops after the twelfth and finds more text where the array
  // should close, hence "trailing characters". A reader of kept values knows the whole length and
  // can report 13.
  struct Case {
    std::string method;
    std::string params;
    std::string text;      // method first: the line reader's syntax message
    std::string buffered;  // params first, from text or from a tree
    std::string tree;      // method first, from a tree
  } cases[] = {
      {"exec", R"(["h","c",null,false,null,[],[],null,null,false,null,null,1])", "trailing characters",
       "invalid length 13, expected 12 elements in sequence", "invalid length 13, expected fewer elements in array"},
      {"exec", R"({"host":"h","command":"c","env":[["A","1","x"]]})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
      {"session_open", R"(["h",null,null,null,[],null,null,false,[],false,null,1])", "trailing characters",
       "invalid length 12, expected 11 elements in sequence", "invalid length 12, expected fewer elements in array"},
      {"session_open", R"({"host":"h","responders":[["p","r",true,1]]})", "trailing characters",
       "invalid length 4, expected 3 elements in sequence", "invalid length 4, expected fewer elements in array"},
      {"session_read", R"({"id":"s","wait_ms":1,"timeout_ms":1,"wait":[null,null,null,false,0]})", "trailing characters",
       "invalid length 5, expected 4 elements in sequence", "invalid length 5, expected fewer elements in array"},
      {"job_start", R"(["h","c",null,null,false,[],[],1])", "trailing characters",
       "invalid length 8, expected 7 elements in sequence", "invalid length 8, expected fewer elements in array"},
      {"copy", R"({"srcs":[["h","/a","x"]],"dst":{"path":"/"}})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
      {"copy", R"({"srcs":[],"dst":{"path":"/"},"opts":[false,[],false,false,false,false,false,true]})",
       "trailing characters", "invalid length 8, expected 7 elements in sequence",
       "invalid length 8, expected fewer elements in array"},
      {"exec", R"(["h","c",null,false,null,[],[],null,null,false,null,null,])", "trailing comma",
       "", ""},
      {"exec", "null", "invalid type: null, expected struct ExecParams",
       "invalid type: unit value, expected struct ExecParams", "invalid type: null, expected struct ExecParams"},
      {"exec", R"({"host":"h","command":"c","sudo":null})", "invalid type: null, expected a boolean",
       "invalid type: unit value, expected a boolean", "invalid type: null, expected a boolean"},
      {"exec", R"({"host":"h","command":"c","env":null})", "invalid type: null, expected a sequence",
       "invalid type: unit value, expected a sequence", "invalid type: null, expected a sequence"},
      {"exec", R"({"host":"h","command":"c","env":[null]})", "invalid type: null, expected a tuple of size 2",
       "invalid type: unit value, expected a tuple of size 2", "invalid type: null, expected a tuple of size 2"},
      {"exec", R"(["h",null])", "invalid type: null, expected a string", "invalid type: unit value, expected a string",
       "invalid type: null, expected a string"},
      {"exec_start", R"({"id":"op1","params":null})", "invalid type: null, expected struct ExecParams",
       "invalid type: unit value, expected struct ExecParams", "invalid type: null, expected struct ExecParams"},
      {"exec_start", R"({"id":"op1","params":{"host":"h","command":"c","pty":null}})",
       "invalid type: null, expected a boolean", "invalid type: unit value, expected a boolean",
       "invalid type: null, expected a boolean"},
      // The other records' readers name a null as null on every road, the operation's id beside them.
      {"exec_start", R"({"id":null,"params":["h","c"]})", "invalid type: null, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {"job_start", R"({"host":"w","command":"c","sudo":null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean", "invalid type: null, expected a boolean"},
  };
  // Both roads with params first share the `buffered` message, whether the input was text or a
  // tree. The tree with the method first has its own wording, so the order of keys matters in a
  // tree too, and swapping two roads here would break the rows where those columns differ.
  for (const auto& c : cases) {
    EXPECT_EQ(test::outcome_on(Road::TextMethodFirst, c.method, c.params), "error: " + c.text) << c.params;
    // An empty `buffered` limits a row to the first road. The row with the trailing comma needs
    // this: it is not valid JSON, so no tree can be built from it. The skip also leaves out the
    // check of `tree`.
    if (c.buffered.empty()) continue;
    EXPECT_EQ(test::outcome_on(Road::TextParamsFirst, c.method, c.params), "error: " + c.buffered) << c.params;
    EXPECT_EQ(test::outcome_on(Road::TreeParamsFirst, c.method, c.params), "error: " + c.buffered) << c.params;
    EXPECT_EQ(test::outcome_on(Road::TreeMethodFirst, c.method, c.params), "error: " + c.tree) << c.params;
  }
}

// Params that came first are decoded once the method has been read, so an error in them is placed
// at the end of the method's value and not at the bad value itself. Here the 5 stands at column
// 19, but the error says 41, the closing quote of `"host_test"`. The key `x` after it doesn't move
// the position.
TEST(RequestFrame, BufferedParamsReportWhereTheMethodEnded) {
  auto r = request_from_json_text(R"({"params":{"host":5},"method":"host_test","x":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 1 column 41");
  auto multi = request_from_json_text("{\"params\":{\"host\":5},\n\"method\":\n\"host_test\"}");
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().text(), "invalid type: integer `5`, expected a string at line 3 column 11");
  // A tree carries no position.
  auto t = deserialize_request_from_value(*parse_json_value(R"({"params":{"host":5},"method":"host_test"})"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "invalid type: integer `5`, expected a string");
}

TEST(RequestFrame, NestingCountsTheEnvelopeAndValuesKeptForLater) {
  // `nested(2)` gives `[[]]`, so the argument is exactly the number of levels added. The string
  // constructor needs its parentheses: in braces the two arguments would be taken as a list of
  // characters.
  auto nested = [](int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  // Inside an envelope the request object is level 2 and its params level 3: 124 more arrays fit.
  std::string fits = R"({"params":{"x":)" + nested(124) + R"(,"host":"h"},"method":"host_test"})";
  // The second argument is the depth already in use before the request starts, here 1 for the
  // envelope. With the request object, its params and 124 arrays the deepest level is 127, the
  // last one accepted.
  EXPECT_TRUE(request_from_json_text(fits, 1));
  std::string deep = R"({"params":{"x":)" + nested(125) + R"(,"host":"h"},"method":"host_test"})";
  auto r = request_from_json_text(deep, 1);
  ASSERT_FALSE(r);
  // The refusal comes at the bracket that opens level 128, before the rest is read.
  // `{"params":{"x":` takes 15 characters, so the 125th array opens at column 15 + 125 = 140.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 140");
  // Values under unknown keys read straight (not kept) are only checked, at any depth.
  std::string skipped = R"({"method":"host_test","params":{"x":)" + nested(5000) + R"(,"host":"h"}})";
  // With the method already known, nothing has to be kept for later, so `x` is passed over and
  // doesn't use up levels. 5000 is far beyond what the limit would allow if it were counted.
  EXPECT_TRUE(request_from_json_text(skipped, 1));
  // The array form's depth counts too.
  std::string method_object = "{\"method\":{\"ping\":null}}";
  // Starting from 125, the request object is level 126 and the object holding `ping` is level 127,
  // which still fits. Starting one deeper puts the inner object at 128, and the next check expects
  // that to fail.
  EXPECT_TRUE(request_from_json_text(method_object, 125));
  EXPECT_EQ(request_from_json_text(method_object, 126).error().message, "recursion limit exceeded");
}

// The request decoder must consume exactly its own value from a shared reader, no more and no
// less. If it stopped short or read on, the next key would not be `observer`. The second half
// checks the same arrangement for the writer.
TEST(RequestFrame, ARequestReadInsideAnEnvelopeLeavesTheReaderAfterIt) {
  std::string line = R"({"token":"t","request":{"method":"job_rm","params":{"id":"j1"}},"observer":true})";
  JsonTextSource source(line);
  ASSERT_TRUE(source.enter_object());
  ASSERT_EQ(**source.next_key(), "token");
  // The value of a key has to be consumed, by `skip` or by a decoder, before the next key is asked
  // for.
  ASSERT_TRUE(source.skip());
  ASSERT_EQ(**source.next_key(), "request");
  auto r = deserialize_request_json(source);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Request{req::JobRm{"j1"}});
  ASSERT_EQ(**source.next_key(), "observer");
  ASSERT_TRUE(source.skip());
  // `next_key` has two layers: the outer one says whether reading worked, the inner one whether
  // there was a key. Success with no key inside means the object has ended. `finish` then confirms
  // that nothing follows it.
  EXPECT_FALSE(*source.next_key());
  EXPECT_TRUE(source.finish());

  std::string out;
  JsonObjectWriter envelope(out);
  envelope.write_text("token", "t");
  // The request adds its own `request` key to the open envelope, which is why no key is written
  // for it here. Calls must follow the order of the keys in `line`, and the envelope must be
  // closed before the comparison, since the two strings have to match byte for byte.
  serialize_request_json(*r, envelope);
  envelope.write_bool("observer", true);
  envelope.close();
  EXPECT_EQ(out, line);
}

// Checks the wrappers that turn a decoding error into the error shown to the caller: the prefix,
// the usage code and the absence of a hint. The position is kept when there is one, here column
// 22, the closing brace where the missing `params` was noticed. An error from a value has none to
// show.
TEST(RequestFrame, BadRequestsAreRefusedAsUsageErrors) {
  auto r = request_from_json_text(R"({"method":"host_test"})");
  ASSERT_FALSE(r);
  Error e = bad_request_error(r.error());
  EXPECT_EQ(e.code, ErrorCode::Usage);
  EXPECT_EQ(e.message, "bad request: missing field `params` at line 1 column 22");
  EXPECT_FALSE(e.hint);
  auto t = deserialize_exec_params_from_value(JsonValue::object());
  Error m = invalid_tool_arguments_error("pelk_exec", t.error());
  EXPECT_EQ(m.message, "invalid pelk_exec arguments: missing field `host`");
  // The result is the method's index counted from 0, the same numbering as `method_index`. Names
  // must match in case, as the next check with `File_ls` shows.
  EXPECT_EQ(request_method_visitor("file_ls"), 35u);
  EXPECT_EQ(request_method_visitor("File_ls").error().message, "unknown variant `File_ls`, expected " + kAllNames);
}

// One request per method with every field away from its default.
std::vector<Request> every_method() {
  // Values are given by position, in the order of the record's fields, so a field inserted in the
  // middle shifts the rest. `A` appears twice in the environment on purpose: the pairs are a list,
  // and both must come back in order. The quotes and the newline in the command need escaping in
  // JSON.
  ExecParams exec{"web1,web2", "echo \"hi\"\n", 5000, true, "/tmp", {{"A", "1"}, {"A", "2"}}, {{"P", "pw"}},
                  "aGk=", 100, true, "gbk", 3};
  OpenParams open{"h", "n", 100, 30, {{"p", "r", false}, {"q", "{password}", true}}, "utf-8", "xterm", true,
                  {"busy", "\\d+"}, true, "agent"};
  // The 0 matters: this field also accepts null, so a zero has to come back as a value and not as
  // something absent.
  WaitSpec wait{"u", "g", 0, true};
  // Must hold one request per method in the order of the method index, which the round trip checks
  // entry by entry. Some values sit at the edge of their range: 18446744073709551615 is the
  // largest 64-bit unsigned number and would lose digits if it passed through a double, and 65535
  // is the largest in 16 bits. One copy source has no host, to cover an endpoint with that part
  // left out.
  return {
      Request{req::Ping{}},
      Request{req::Shutdown{.force = true}},  // unforced, it has no params (UnitMethodsCarryNoParamsKey)
      Request{req::DaemonStatus{}},
      Request{req::HostTest{"h"}},
      Request{req::HostTrust{"h", "SHA256:abc"}},
      Request{req::HostDisconnect{"h"}},
      Request{req::KeyDeploy{"h", "k"}},
      Request{exec},
      Request{req::ExecStart{"op-1", exec}},
      Request{req::OperationStatus{"o"}},
      Request{req::OperationWait{"o", 18446744073709551615u}},
      Request{req::OperationRead{"o", "h", "stderr", 5, 6}},
      Request{req::OperationCancel{"o"}},
      Request{req::OperationList{}},
      Request{open},
      Request{req::SessionRun{"s", "ls", 1, "a"}},
      Request{req::SessionSend{"s", "t", "enter", true, 1, 2, "shell", true, wait, "a"}},
      Request{req::SessionRead{"s", 1, 2, wait, "a"}},
      Request{req::SessionExpect{"s", "\\$", 3, "a"}},
      Request{req::SessionScreen{"s"}},
      Request{req::SessionPeek{"s"}},
      Request{req::SessionResize{"s", 65535, 1}},
      Request{req::SessionClose{"s"}},
      Request{req::SessionList{}},
      Request{JobStartParams{"h", "c", "n", "/d", true, {{"A", "1"}}, {{"S", "s"}}}},
      Request{req::JobStatus{"j"}},
      Request{req::JobLogs{"j", 1, 2, 3}},
      Request{req::JobWait{"j", 1, 2}},
      Request{req::JobKill{"j", "TERM"}},
      Request{req::JobRm{"j"}},
      Request{req::JobList{"h", true}},
      Request{req::JobPrune{"h", 86400}},
      Request{req::FileRead{"h", "/p", 1, 2, true, "gbk"}},
      Request{req::FileWrite{"h", "/p", "eA==", "600", true, true, true, "ab12", true}},
      Request{req::FileEdit{"h", "/p", "old", "new", true, true, true, true}},
      Request{req::FileLs{"h", "/d"}},
      Request{req::FileStat{"h", "/d"}},
      Request{req::Copy{{Endpoint{"h", "/a"}, Endpoint{std::nullopt, "/b"}}, Endpoint{"g", "/c"}, true, "644",
                        CopyOptions{true, {"*.log", "node_modules/"}, true, true, true, true, true}}},
      Request{req::Status{"h", {"cpu", "mem"}, 5, true}},
      Request{req::Perf{"h", 1000, 100, true}},
      Request{req::Diag{"h", true}},
      Request{req::Logs{"h", "u", "f", "1h", "err", "warning", 50, true}},
      Request{req::ForwardAdd{"h", "8080:web:80", "9090:db:5432", "1080"}},
      Request{req::ForwardList{}},
      Request{req::ForwardStop{"f"}},
  };
}

// Encodes each request once, takes its params out of that text, and feeds them back through every
// road and the array form, expecting an equal request each time.
TEST(RequestRoundTrip, EveryMethodReadsBackEqualOnEveryRoad) {
  auto requests = every_method();
  // Together with the index check in the loop, this proves that each method occurs exactly once. A
  // method added without an entry in `every_method` stops the test here.
  ASSERT_EQ(requests.size(), kRequestMethodCount);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    ASSERT_EQ(request.method_index(), i);
    std::string text = request_to_json_text(request);
    auto tree = parse_json_value(text);
    ASSERT_TRUE(tree);
    // Empty means the encoder wrote no `params` key at all, which is different from a null.
    // Looking for the key first keeps the lookup from being made on a tree that lacks it.
    std::string params = tree->contains("params") ? json_to_compact_text((*tree)["params"]) : "";
    for (Road road : test::kAllRoads) {
      auto back = test::decode_on(road, request.method_name(), params);
      // The message after `<<` is evaluated only when the assertion fails, so `error()` isn't
      // called on a successful result.
      ASSERT_TRUE(back) << text << ": " << back.error().text() << " (" << test::road_name(road) << ")";
      EXPECT_EQ(*back, request) << text << " (" << test::road_name(road) << ")";
    }
    // The value builder writes the same keys, order and omissions as the text writer.
    std::visit(
        [&](const auto& record) {
          using T = std::decay_t<decltype(record)>;
          // Records with no fields are left out because `params` is empty for them, while any JSON
          // value has some text. `Shutdown` does have a field and is compared, which works because
          // the list sets `force`.
          if constexpr (!std::is_empty_v<T>) {
            EXPECT_EQ(json_to_compact_text(to_json_value(record)), params);
          }
        },
        request.body);
    // Also as the array form.
    auto array = request_from_json_text("[\"" + std::string(request.method_name()) + "\"," +
                                        (params.empty() ? "null" : params) + "]");
    // The array form needs both elements: `["ping"]` is refused as length 1. A method without
    // params therefore gets a null in second place.
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, request);
  }
}

TEST(RequestRoundTrip, UnitMethodsCarryNoParamsKey) {
  for (const auto& m : request_methods()) {
    // Picks the methods from the table, so a new one without params is covered with no change
    // here. Each is sent as a bare method and must be written back the same, without
    // `"params":null`.
    if (m.params != MethodParams::None) continue;
    auto r = request_from_json_text("{\"method\":\"" + std::string(m.name) + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(request_to_json_text(*r), "{\"method\":\"" + std::string(m.name) + "\"}");
  }
}

// Every field is written, in a fixed order, even when unset: null, false or an empty array stands
// for the default. Two equal records therefore give the same text and can be compared by it.
TEST(RequestRoundTrip, ExecParamsHaveOneCanonicalText) {
  ExecParams p;
  p.host = "h";
  p.command = "c";
  EXPECT_EQ(exec_params_json_text(p),
            R"({"host":"h","command":"c","timeout_ms":null,"sudo":false,"cwd":null,"env":[],"env_secrets":[],)"
            R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})");
  // Equal params give equal text however they were sent: object, array, defaults spelled out or not.
  auto a = request_from_json_text(R"({"method":"exec_start","params":{"id":"x","params":["h","c",null,false]}})");
  auto b = request_from_json_text(R"({"params":{"params":{"sudo":false,"command":"c","host":"h","env":[]},"id":"x"},"method":"exec_start"})");
  // Both results are dereferenced below, so the test has to stop if either failed. The first
  // request gives only 4 of the 12 elements and the rest take their defaults; the second has its
  // keys out of order at every level and spells out two defaults.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(exec_params_json_text(std::get<req::ExecStart>(a->body).params), exec_params_json_text(p));
  EXPECT_EQ(exec_params_json_text(std::get<req::ExecStart>(b->body).params), exec_params_json_text(p));
  // The nested params appear in the request in the same full form, so the four-element array that
  // was sent comes back as an object with all 12 fields.
  EXPECT_EQ(request_to_json_text(*a), R"({"method":"exec_start","params":{"id":"x","params":)" + exec_params_json_text(p) + "}}");
}

}  // namespace
}  // namespace pelk
