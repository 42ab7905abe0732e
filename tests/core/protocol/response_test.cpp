// The answer line in both forms, its reading on the client, and the shared value conversions.
#include "core/protocol/response.h"

#include "core/json/parse.h"
#include "core/json/writer.h"

namespace pelk {
namespace {

TEST(Response, WritesEachForm) {
  // A default answer still writes `result` as null, since that member marks the form; the absent
  // daemon version is left out.
  EXPECT_EQ(serialize_response(ResponseOk{}), R"({"result":null})");
  // `b` stays ahead of `a`: the tree keeps the order of the text and the writer does not sort.
  EXPECT_EQ(serialize_response(ResponseOk{*parse_json_value(R"([1,{"b":2,"a":1}])"), std::nullopt}),
            R"({"result":[1,{"b":2,"a":1}]})");
  EXPECT_EQ(serialize_response(ResponseOk{JsonValue("x"), "0.4.6+b/2"}), R"({"result":"x","daemon":"0.4.6+b/2"})");
  EXPECT_EQ(serialize_response(error_with_hint(error_new(ErrorCode::Busy, "full"), "wait")),
            R"({"error":{"code":"BUSY","message":"full","hint":"wait"}})");
  // The line is built from a bare reason, so quotes inside it must be escaped for the line to stay
  // valid JSON.
  EXPECT_EQ(serialize_failure_line("bad \"x\""), R"({"error":{"code":"INTERNAL","message":"serialize: bad \"x\""}})");
}

// The prefix tells three outcomes apart: "error: " for a line that could not be read, "err " for
// an answer carrying an error, "ok " for a result. The Error alternative is tested first because
// std::get throws when the variant holds another type.
std::string read(std::string_view line) {
  auto r = parse_response_line(line);
  if (!r) return "error: " + r.error().text();
  if (const auto* e = std::get_if<Error>(&*r)) return "err " + serialize_response(*e);
  const auto& ok = std::get<ResponseOk>(*r);
  return "ok " + json_to_compact_text(ok.result) + (ok.daemon ? " daemon=" + *ok.daemon : "");
}

TEST(Response, ClientReadsEitherFormAndCodesByNameOrObject) {
  // A well-formed line that fits neither form gets this one message without a position; broken
  // JSON, as in the last row, keeps the parser's own message.
  const std::string mismatch = "error: data did not match any variant of untagged enum Response";
  // A null `daemon` counts as absent, but a number there spoils the result form. Repeating
  // `result` or `daemon` is refused, while a repeated unknown member is harmless because the
  // reader skips it.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"result":{"b":1,"a":2},"extra":0})", R"(ok {"b":1,"a":2})"},
      {R"({"result":null,"daemon":"v2"})", "ok null daemon=v2"},
      {R"({"result":1,"daemon":null})", "ok 1"},
      {R"({"error":{"code":"NOT_FOUND","message":"m"}})", R"(err {"error":{"code":"NOT_FOUND","message":"m"}})"},
      {R"({"error":{"code":{"AUTH":null},"message":"m"}})", R"(err {"error":{"code":"AUTH","message":"m"}})"},
      {R"({"error":["TIMEOUT","slow","try later"]})", R"(err {"error":{"code":"TIMEOUT","message":"slow","hint":"try later"}})"},
      // An answer that carries both forms is an error, in either member order.
      {R"({"result":{"exit_code":0},"error":{"code":"BUSY","message":"full"}})",
       R"(err {"error":{"code":"BUSY","message":"full"}})"},
      {R"({"error":{"code":"IO","message":"m"},"result":null})", R"(err {"error":{"code":"IO","message":"m"}})"},
      // An `error` member that is no error leaves the result form.
      {R"({"result":1,"error":{"message":"m"}})", "ok 1"},
      {R"({"error":{"code":14,"message":"m"}})", mismatch},
      {R"({"error":{"code":5,"message":"m"}})", mismatch},
      {R"({"error":{"code":3,"message":"m","hint":null}})", mismatch},
      {R"({"error":{"code":"usage","message":"m"}})", mismatch},
      {R"({"error":{"message":"m"}})", mismatch},
      {R"({"error":null})", mismatch},
      {R"({"result":1,"daemon":5})", mismatch},
      // A member the result form reads, given twice, leaves no answer to pick.
      {R"({"result":1,"result":2})", mismatch},
      {R"({"result":1,"daemon":"v2","daemon":"v3"})", mismatch},
      {R"({"result":1,"extra":0,"extra":1})", "ok 1"},
      {R"({"other":1})", mismatch},
      {"[1]", mismatch},
      {"7", mismatch},
      {"{", "error: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

TEST(Response, SharedConversions) {
  EXPECT_EQ(json_to_compact_text(optional_text_to_value(std::nullopt)), "null");
  EXPECT_EQ(json_to_compact_text(optional_text_to_value("")), R"("")");
  EXPECT_EQ(json_to_compact_text(texts_to_value({"a", "b"})), R"(["a","b"])");
  // The missing text becomes null instead of being dropped, so "g2" keeps its index 2.
  EXPECT_EQ(json_to_compact_text(optional_texts_to_value({"all", std::nullopt, "g2"})), R"(["all",null,"g2"])");
  EXPECT_EQ(json_to_compact_text(value_list_into_value({})), "[]");
  EXPECT_EQ(json_to_compact_text(value_list_into_value({JsonValue(1), JsonValue::object()})), "[1,{}]");
}

}  // namespace
}  // namespace pelk
