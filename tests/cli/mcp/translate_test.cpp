// Tool calls to daemon requests: the schema checks in their order, the action rules, the
// defaults and rewrites, and the host listing from the store.
#include <gtest/gtest.h>

#include "cli/mcp/translate.h"
#include "cli/mcp/json_text.h"
#include "core/json/value.h"
#include "store/host_store.h"
#include "support/temp_dir.h"

namespace pelk::mcp {
namespace {

// The id source is fixed, so a request that had to draw an id can be recognised by "freshid".
Result<ToolPlan> plan(std::string_view tool, std::string_view args) {
  return plan_mcp_tool(tool, json(args), [] { return std::string("freshid"); });
}

// A refused plan is recorded as a failure but does not stop the test, since a function that
// returns a value cannot use ASSERT. The caller then gets an empty Request, as it does for a plan
// that is no Request, and its own checks have to notice.
Request request_of(std::string_view tool, std::string_view args) {
  auto p = plan(tool, args);
  EXPECT_TRUE(p.has_value()) << tool << " " << args << ": " << (p ? "" : p.error().message);
  if (!p || !std::holds_alternative<Request>(*p)) return Request{};
  return std::get<Request>(*p);
}

// Rows often break two rules at once, and the expected message shows which check runs first.
// Arguments must be an object before the tool name is looked up, names come before values, and
// types come before the action rules: a numeric name on "run" is a type error, not "does not
// apply". Whether an argument applies comes before required fields, so "read" with a name and no
// id is refused for the name. pelk_hosts has one message for every bad shape.
TEST(McpTranslate, RefusalsNameTheFirstProblem) {
  struct Case {
    std::string_view tool, args, message;
  };
  // A negative or fractional number is a wrong type, while a whole number past the limit is out of
  // range: -5 and 2.0 fail as types, 90001 as range. An action that is not a string reads as
  // missing, so 5 gives the same message as no action.
  const Case cases[] = {
      {"pelk_hosts", "[]", "pelk_hosts takes only group"},
      {"pelk_hosts", "null", "pelk_hosts takes only group"},
      {"pelk_hosts", R"({"group":"web","x":1})", "pelk_hosts takes only group"},
      {"nope", "[]", "arguments must be an object"},
      {"nope", "{}", "unknown tool"},
      // Every name is checked before any value.
      {"pelk_session", R"({"timeout_ms":"x","zzz":1})", "unknown argument 'zzz'"},
      {"pelk_session", R"({"action":"read","timeout_ms":90001})", "'timeout_ms' is outside its supported range"},
      {"pelk_session", R"({"action":"read","timeout_ms":-5})", "invalid type for 'timeout_ms'"},
      {"pelk_session", R"({"action":"read","timeout_ms":2.0})", "invalid type for 'timeout_ms'"},
      {"pelk_session", R"({"action":"read","id":null})", "invalid type for 'id'"},
      {"pelk_operation", R"({"action":"read","id":"a","limit":3})", "'limit' is outside its supported range"},
      {"pelk_file", R"({"action":"read","host":"h","path":"p","offset":0})", "'offset' is outside its supported range"},
      {"pelk_operation", R"({"action":5})", "missing string 'action'"},
      {"pelk_operation", R"({"id":"a"})", "missing string 'action'"},
      {"pelk_file", R"({"action":"list","host":"h","path":"p"})", "unsupported action"},
      {"pelk_operation", R"({"action":"list","id":"a"})", "'id' does not apply to action 'list'"},
      {"pelk_session", R"({"action":"open","host":"h","agent":"x"})", "'agent' does not apply to action 'open'"},
      // Only open reads a name; every other action names its session by id.
      {"pelk_session", R"({"action":"close","id":"s1","name":"build"})", "'name' does not apply to action 'close'"},
      {"pelk_session", R"({"action":"run","name":"build","command":"ls"})", "'name' does not apply to action 'run'"},
      {"pelk_session", R"({"action":"send","name":"build","text":"y"})", "'name' does not apply to action 'send'"},
      {"pelk_session", R"({"action":"read","name":"build"})", "'name' does not apply to action 'read'"},
      {"pelk_session", R"({"action":"screen","name":"build"})", "'name' does not apply to action 'screen'"},
      {"pelk_session", R"({"action":"list","name":"build"})", "'name' does not apply to action 'list'"},
      {"pelk_session", R"({"action":"run","name":7,"command":"ls"})", "invalid type for 'name'"},
      {"pelk_session", R"({"action":"open","host":"h","persist":true,"timeout_ms":5})", "'timeout_ms' does not apply to action 'open'"},
      {"pelk_file", R"({"action":"write","host":"h","path":"p"})", "write requires content"},
      {"pelk_exec", R"({"host":"h"})", "missing field `command`"},
      {"pelk_operation", R"({"action":"status"})", "invalid pelk_operation arguments: missing field `id`"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.tool, c.args);
    // This has to be fatal, because error() is read next and exists only on a refused plan.
    ASSERT_FALSE(p.has_value()) << c.tool << " " << c.args;
    EXPECT_EQ(p.error().code, ErrorCode::Usage) << c.args;
    EXPECT_EQ(p.error().message, c.message) << c.tool << " " << c.args;
    EXPECT_FALSE(p.error().hint.has_value());
  }
}

// These are the accepted edges next to values refused above: 90000 passes where 90001 fails, and a
// limit of 4 passes where 3 fails.
TEST(McpTranslate, BoundsAreInclusive) {
  for (auto args : {R"({"action":"read","id":"s","timeout_ms":0})", R"({"action":"read","id":"s","timeout_ms":90000})"}) {
    EXPECT_TRUE(plan("pelk_session", args).has_value()) << args;
  }
  EXPECT_TRUE(plan("pelk_operation", R"({"action":"read","id":"a","limit":4})").has_value());
  // The stream's enum is announced only: the daemon decides.
  EXPECT_TRUE(plan("pelk_operation", R"({"action":"read","id":"a","stream":"both"})").has_value());
}

// Comparing whole requests pins every default at once, so changing one in the translator, such as
// the 16000 limit of an operation read or the 1000 ms of a wait, must be matched here.
TEST(McpTranslate, ActionsBecomeRequestsWithTheirDefaults) {
  EXPECT_EQ(request_of("pelk_operation", R"({"action":"read","id":"a"})"),
            (Request{req::OperationRead{"a", std::nullopt, "stdout", 0, 16000}}));
  EXPECT_EQ(request_of("pelk_operation", R"({"action":"read","id":"a","host":"h","stream":"stderr","offset":9,"limit":50})"),
            (Request{req::OperationRead{"a", "h", "stderr", 9, 50}}));
  EXPECT_EQ(request_of("pelk_operation", R"({"action":"wait","id":"a"})"), (Request{req::OperationWait{"a", 1000}}));
  EXPECT_EQ(request_of("pelk_operation", R"({"action":"list"})"), (Request{req::OperationList{}}));
  EXPECT_EQ(request_of("pelk_session", R"({"action":"list"})"), (Request{req::SessionList{}}));
  EXPECT_EQ(request_of("pelk_session", R"({"action":"run","id":"s","command":"ls"})"),
            (Request{req::SessionRun{"s", "ls", 10000, std::nullopt}}));

  Request send = request_of("pelk_session", R"({"action":"send","id":"s","text":"y","enter":true})");
  const auto* s = std::get_if<req::SessionSend>(&send.body);
  // The fatal check ends the test before a null pointer from get_if could be dereferenced; the
  // ones below serve the same purpose.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->wait_ms, 300u);
  EXPECT_EQ(s->timeout_ms, 10000u);
  EXPECT_TRUE(s->enter);
  Request read = request_of("pelk_session", R"({"action":"read","id":"s","timeout_ms":5})");
  const auto* r = std::get_if<req::SessionRead>(&read.body);
  ASSERT_NE(r, nullptr);
  // The default wait stays 300 even though the given timeout is only 5: neither value is adjusted
  // to fit the other.
  EXPECT_EQ(r->wait_ms, 300u);
  EXPECT_EQ(r->timeout_ms, 5u);

  EXPECT_EQ(request_of("pelk_file", R"({"action":"read","host":"h","path":"/p"})"),
            (Request{req::FileRead{"h", "/p", 1, 200, false, std::nullopt}}));
  Request write = request_of("pelk_file", R"({"action":"write","host":"h","path":"/p","content":"héllo\n"})");
  const auto* w = std::get_if<req::FileWrite>(&write.body);
  ASSERT_NE(w, nullptr);
  // The encoding runs over the UTF-8 bytes, and "é" takes two, so the text is 7 bytes: "hé" gives
  // aMOp, "llo" gives bGxv and the kept newline gives Cg==.
  EXPECT_EQ(w->content_b64, "aMOpbGxvCg==");
  EXPECT_TRUE(w->backup);
  Request edit = request_of("pelk_file", R"({"action":"edit","host":"h","path":"/p","old":"a","new":"b"})");
  const auto* e = std::get_if<req::FileEdit>(&edit.body);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->backup);
  // The argument is called "new" in JSON, but that is a C++ keyword, hence the underscore on the
  // field.
  EXPECT_EQ(e->new_, "b");
}

TEST(McpTranslate, OpenNamesTheNewSession) {
  Request open = request_of("pelk_session", R"({"action":"open","host":"h","name":"build","persist":true})");
  // An open request carries OpenParams directly as its body. The check comes first because
  // std::get throws when the body holds another type.
  ASSERT_NE(std::get_if<OpenParams>(&open.body), nullptr);
  EXPECT_EQ(std::get<OpenParams>(open.body).name, "build");
}

TEST(McpTranslate, ExecKeepsAGivenIdAndDrawsOneOtherwise) {
  Request given = request_of("pelk_exec", R"({"id":"op1","host":"web","command":"uptime","timeout_ms":5000})");
  const auto* start = std::get_if<req::ExecStart>(&given.body);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->id, "op1");
  EXPECT_EQ(start->params.host, "web");
  EXPECT_EQ(start->params.command, "uptime");
  EXPECT_EQ(start->params.timeout_ms, 5000u);

  Request fresh = request_of("pelk_exec", R"({"host":"web","command":"uptime"})");
  EXPECT_EQ(std::get<req::ExecStart>(fresh.body).id, "freshid");
  // An exec without a timeout keeps it unset, unlike a session run, which is given 10000.
  EXPECT_EQ(std::get<req::ExecStart>(fresh.body).params.timeout_ms, std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each has its own folder and hosts.toml, and
// one test may spoil the file without touching another.
class McpHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = DataDir{tmp_.path()};
    // The groups are chosen to tell a path match from a plain prefix match: "web/eu" lies under
    // "web", while "webapp" merely starts with the same letters. The first host has no group at
    // all.
    tmp_.write("hosts.toml",
               "[[hosts]]\nalias = \"plain\"\nhost = \"10.0.0.1\"\nport = 22\nuser = \"u\"\n\n"
               "[[hosts]]\nalias = \"w1\"\nhost = \"10.0.0.2\"\nport = 22\nuser = \"u\"\ngroup = \"web\"\n\n"
               "[[hosts]]\nalias = \"w2\"\nhost = \"10.0.0.3\"\nport = 22\nuser = \"u\"\ngroup = \"web/eu\"\n\n"
               "[[hosts]]\nalias = \"app\"\nhost = \"10.0.0.4\"\nport = 22\nuser = \"u\"\ngroup = \"webapp\"\n");
  }

  // Goes through both halves of the tool, planning the arguments and then reading the store, and
  // flattens each host to "alias:group" so that order and group are compared together. A failure
  // is recorded and gives an empty list.
  std::vector<std::string> listed(std::string_view args) {
    auto p = plan("pelk_hosts", args);
    EXPECT_TRUE(p.has_value()) << args;
    if (!p) return {};
    auto value = list_hosts_for_tool(dir_, std::get<HostsListing>(*p));
    EXPECT_TRUE(value.has_value());
    if (!value) return {};
    std::vector<std::string> out;
    for (const auto& h : (*value)["hosts"]) out.push_back(h["alias"].get<std::string>() + ":" + h["group"].get<std::string>());
    return out;
  }

  test::TempDir tmp_{"pelk-mcp-hosts"};
  DataDir dir_;
};

// A group that is not a string is ignored rather than refused, so 5 and null list everything. A
// host stored without a group is listed under "default" and can be filtered by that name.
TEST_F(McpHosts, GroupsFilterTheStoreOrder) {
  const std::vector<std::string> all{"plain:default", "w1:web", "w2:web/eu", "app:webapp"};
  EXPECT_EQ(listed("{}"), all);
  EXPECT_EQ(listed(R"({"group":5})"), all);
  EXPECT_EQ(listed(R"({"group":null})"), all);
  EXPECT_EQ(listed(R"({"group":"default"})"), std::vector<std::string>{"plain:default"});
  EXPECT_EQ(listed(R"({"group":"web"})"), (std::vector<std::string>{"w1:web", "w2:web/eu"}));
}

TEST_F(McpHosts, BadGroupAndBadStoreFail) {
  // The bad name is refused while planning, which is given no data folder, so the store plays no
  // part in it.
  auto p = plan("pelk_hosts", R"({"group":"a b"})");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message.starts_with("invalid group '")) << p.error().message;

  // The table header lacks its second closing bracket, so the file is not valid TOML; the listing
  // must return an error rather than an empty list.
  tmp_.write("hosts.toml", "[[hosts]\n");
  EXPECT_FALSE(list_hosts_for_tool(dir_, HostsListing{}).has_value());
}

}  // namespace
}  // namespace pelk::mcp
