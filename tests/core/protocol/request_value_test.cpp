// Requests and exec parameters read from value trees, as the MCP server builds them.
#include "core/json/value.h"
#include "core/protocol/request_json.h"

namespace pelk {
namespace {

// Folds success and refusal into one string so that a table row can expect either. Success is the
// parameters written out again, which shows the defaults the reader filled in.
std::string exec_outcome(std::string_view text) {
  auto r = deserialize_exec_params_from_value(JsonValue::parse(text));
  if (!r) return "error: " + r.error().text();
  return exec_params_json_text(*r);
}

TEST(RequestFromValue, ExecToolArguments) {
  // The writer puts out twelve members, with null, false or [] where nothing was given, so rows
  // that leave optional members out share this text.
  const std::string minimal =
      R"({"host":"h","command":"c","timeout_ms":null,"sudo":false,"cwd":null,"env":[],"env_secrets":[],)"
      R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})";
  // `timeout_ms` takes null as absent, but `sudo` is a plain boolean and refuses it. The unknown
  // member `follow` is skipped. The array form goes by position: two elements fill `host` and
  // `command` and the rest default, one element stops at index 1 for want of `command`, and a
  // thirteenth is one too many.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"host":"h","command":"c"})", minimal},
      {R"({"host":"h","command":"c","timeout_ms":null,"follow":{"x":1}})", minimal},
      {R"(["h","c"])", minimal},
      {R"({"host":"h","command":"c","sudo":null})", "error: invalid type: null, expected a boolean"},
      {R"({"host":"h","command":"c","timeout_ms":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"host":"h","command":"c","parallel":1.5})", "error: invalid type: floating point `1.5`, expected usize"},
      {R"({"host":"h","command":"c","env":[["A","1","x"]]})", "error: invalid length 3, expected fewer elements in array"},
      {R"({"command":"c"})", "error: missing field `host`"},
      {"{}", "error: missing field `host`"},
      {R"({"host":"h"})", "error: missing field `command`"},
      {R"(["h"])", "error: invalid length 1, expected struct ExecParams with 12 elements"},
      {R"(["h","c",null,false,null,[],[],null,null,false,null,null,"x"])",
       "error: invalid length 13, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct ExecParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_outcome(c.in), c.out) << c.in;
}

TEST(RequestFromValue, TheTranslatorsObjectWithMethodFirst) {
  // Built the way the MCP translator builds it: method inserted first, then params.
  JsonValue call = JsonValue::object();
  call["method"] = "session_resize";
  call["params"] = JsonValue::object();
  call["params"]["id"] = "s1";
  call["params"]["cols"] = 65535;
  call["params"]["rows"] = 1;
  auto r = deserialize_request_from_value(call);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Request{req::SessionResize{"s1", 65535, 1}}));
  // 65535 is the largest u16, so 65536 has the right type but an impossible value. 1.0 below fails
  // on its type although it is whole.
  call["params"]["cols"] = 65536;
  EXPECT_EQ(deserialize_request_from_value(call).error().text(), "invalid value: integer `65536`, expected u16");
  call["params"]["cols"] = 1.0;
  EXPECT_EQ(deserialize_request_from_value(call).error().text(), "invalid type: floating point `1.0`, expected u16");
  call["params"]["cols"] = -1;
  EXPECT_EQ(deserialize_request_from_value(call).error().text(), "invalid value: integer `-1`, expected u16");

  // Params read for a known method straight from a value, and the unit check.
  EXPECT_EQ(*deserialize_request_params_value(0, JsonValue()), Request{req::Ping{}});
  EXPECT_EQ(deserialize_request_params_value(0, JsonValue::object()).error().text(),
            "invalid type: map, expected unit variant Request::Ping");
  // The first argument picks the method by number: 0 gives Ping above, 7 reads ExecParams and 32
  // gives file_read, so renumbering methods breaks these checks.
  EXPECT_EQ(deserialize_request_params_value(7, JsonValue()).error().text(), "invalid type: null, expected struct ExecParams");
  EXPECT_EQ(deserialize_request_params_value(32, JsonValue::parse(R"({"host":"h","path":"p","follow":[1]})"))->method_name(),
            "file_read");
}

TEST(RequestFromValue, ParamsFirstThenMethodThenOtherKeys) {
  // The method decides which record `params` is read as, so params that come first must be kept
  // until the method is known.
  const char* orders[] = {
      R"({"params":{"host":"h","path":"/p"},"method":"file_read","extra":1})",
      R"({"extra":1,"method":"file_read","params":{"host":"h","path":"/p"}})",
      R"({"method":"file_read","extra":1,"params":{"host":"h","path":"/p"}})",
  };
  for (const char* text : orders) {
    auto r = deserialize_request_from_value(JsonValue::parse(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, (Request{req::FileRead{"h", "/p", std::nullopt, std::nullopt, false, std::nullopt}}));
  }
}

TEST(RequestFromText, OptionalValuesTakeOnlyTheLiteralNull) {
  // The text through `"cwd":` is 58 characters, so `nul` fills columns 59 to 61 and the missing
  // second `l` is reported at column 62, whether `}` or `x` stands there.
  EXPECT_EQ(request_from_json_text(R"({"method":"exec","params":{"host":"h","command":"c","cwd":nul}})").error().text(),
            "expected ident at line 1 column 62");
  EXPECT_EQ(request_from_json_text(R"({"method":"exec","params":{"host":"h","command":"c","cwd":nulx}})").error().text(),
            "expected ident at line 1 column 62");
  EXPECT_EQ(request_from_json_text(R"({"method":"exec","params":{"host":"h","command":"c","cwd":)").error().text(),
            "EOF while parsing a value at line 1 column 58");
  // The key `5` stands at column 12, and a variant name has to be a string.
  EXPECT_EQ(request_from_json_text(R"({"method":{5:null}})").error().text(),
            "invalid type: integer `5`, expected variant identifier at line 1 column 12");
}

}  // namespace
}  // namespace pelk
