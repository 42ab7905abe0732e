// Forward records: both writers, descriptions, and the client's readers of forwards, specs and kinds.
#include "core/protocol/forward_records.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

TEST(ForwardRecords, WritersAndDescriptions) {
  // This spec is the base for the whole test: the later ones copy it and change the kind, so
  // differences in the text come from the kind alone.
  ForwardSpec local{.kind = ForwardKind::Local, .bind_addr = "127.0.0.1", .bind_port = 8080, .target_host = "10.0.0.5",
                    .target_port = 5432};
  // The description is built once by the caller and stored as plain text. The counters
  // connections, failures and reconnects are written even at 0, while last_error is left out until
  // it is set.
  ForwardInfo fresh{.id = "fab3c", .host = "db", .spec = local, .created_at = "t", .alive = true,
                    .description = forward_description("db", local)};
  expect_written_as(fresh, R"({"id":"fab3c","host":"db","spec":{"kind":"local","bind_addr":"127.0.0.1","bind_port":8080,)"
                           R"("target_host":"10.0.0.5","target_port":5432},"created_at":"t","connections":0,"alive":true,)"
                           R"("description":"local 127.0.0.1:8080 -> (db) 10.0.0.5:5432","failures":0,"reconnects":0})");
  ForwardInfo failing = fresh;
  failing.spec.kind = ForwardKind::Remote;
  failing.failures = 2;
  // Once set, last_error takes its place between failures and reconnects.
  failing.last_error = "refused";
  expect_written_as(failing, R"({"id":"fab3c","host":"db","spec":{"kind":"remote","bind_addr":"127.0.0.1","bind_port":8080,)"
                             R"("target_host":"10.0.0.5","target_port":5432},"created_at":"t","connections":0,"alive":true,)"
                             R"("description":"local 127.0.0.1:8080 -> (db) 10.0.0.5:5432","failures":2,)"
                             R"("last_error":"refused","reconnects":0})");
  // The addresses stay the same and only the sides swap: for a remote forward the bind address
  // belongs to the host in parentheses and the target to the local side.
  ForwardSpec remote = local;
  remote.kind = ForwardKind::Remote;
  EXPECT_EQ(forward_description("db", remote), "(db) 127.0.0.1:8080 -> local 10.0.0.5:5432");
  // A dynamic forward has no fixed target, so the description names just the bind address and the
  // host the traffic leaves through.
  ForwardSpec socks{.kind = ForwardKind::Dynamic, .bind_addr = "127.0.0.1", .bind_port = 1080};
  EXPECT_EQ(forward_description("db", socks), "socks5 127.0.0.1:1080 -> out via (db)");
  EXPECT_EQ(result_list_json_text(std::vector<ForwardInfo>{}), "[]");
}

// Brackets keep the colons of an IPv6 address apart from the colon before the port: "::1" with
// 36699 becomes "[::1]:36699". Bind and target addresses are treated separately, so the second
// case brackets only its target. Names and IPv4 addresses stay bare.
TEST(ForwardRecords, IPv6AddressesAreBracketed) {
  struct Case {
    ForwardSpec spec;
    // A view is enough because the expected texts are string literals, which outlive the array.
    std::string_view description;
  };
  const Case cases[] = {
      {{.kind = ForwardKind::Local, .bind_addr = "::1", .bind_port = 36699, .target_host = "localhost", .target_port = 80},
       "local [::1]:36699 -> (db) localhost:80"},
      {{.kind = ForwardKind::Local, .bind_addr = "127.0.0.1", .bind_port = 8080, .target_host = "fd00::5", .target_port = 5432},
       "local 127.0.0.1:8080 -> (db) [fd00::5]:5432"},
      {{.kind = ForwardKind::Remote, .bind_addr = "::", .bind_port = 9000, .target_host = "::1", .target_port = 80},
       "(db) [::]:9000 -> local [::1]:80"},
      {{.kind = ForwardKind::Dynamic, .bind_addr = "::1", .bind_port = 1080}, "socks5 [::1]:1080 -> out via (db)"},
      {{.kind = ForwardKind::Dynamic, .bind_addr = "localhost", .bind_port = 1080}, "socks5 localhost:1080 -> out via (db)"},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_description("db", c.spec), c.description);
  EXPECT_EQ(address_and_port("[::1]", 22), "[::1]:22");  // already bracketed: kept as given
}

TEST(ForwardRecords, InfoReader) {
  // The spec is kept as its own piece because it serves both as an object member and as an array
  // element below.
  const std::string spec = R"({"kind":"dynamic","bind_addr":"a","bind_port":1,"target_host":"","target_port":0})";
  // This is an object's body without its braces, so a case can append further members before
  // closing it.
  const std::string req = R"("id":"f1","host":"h","spec":)" + spec + R"(,"created_at":"t","connections":3,"alive":false,"description":"d")";
  // The input has neither failures nor reconnects; both read as 0 and are then written out, which
  // is why the output is longer than the input.
  const std::string out = "{" + req + R"(,"failures":0,"reconnects":0})";
  // Where a case appends connections again, the key is already there with the value 3, and the
  // error concerns the appended value, so the later one counts. In the array form seven elements
  // are enough, since the last three may be absent: six stop short of description, and eleven are
  // one more than the ten fields. A null last_error is the same as none, but a number in its place
  // is refused.
  const ReadCase cases[] = {
      {"{" + req + R"(,"zz":1})", out},
      {"{" + req + R"(,"last_error":null})", out},
      {"{" + req + R"(,"last_error":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"id":"f1","host":"h","spec":)" + spec + R"(,"created_at":"t","connections":3,"description":"d"})",
       "error: missing field `alive`"},
      {R"({"host":"h"})", "error: missing field `id`"},
      {"{" + req + R"(,"connections":-1})", "error: invalid value: integer `-1`, expected u64"},
      {"{" + req + R"(,"connections":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"(["f1","h",)" + spec + R"(,"t",3,false,"d"])", out},
      {R"(["f1","h",)" + spec + R"(,"t",3,false])", "error: invalid length 6, expected struct ForwardInfo with 10 elements"},
      {R"(["f1","h",)" + spec + R"(,"t",3,false,"d",0,null,0,1])", "error: invalid length 11, expected fewer elements in array"},
  };
  expect_reads<ForwardInfo>(cases);
  // A list has to be a JSON array; an empty object is not taken for an empty list.
  EXPECT_EQ(test::read_list_back<ForwardInfo>("{}"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(test::read_list_back<ForwardInfo>("[]"), "[]");
}

TEST(ForwardRecords, SpecAndKindReaders) {
  // The piece starts with a comma and has no closing brace, so each case can put its own form of
  // kind in front and add extra members behind.
  const std::string tail = R"(,"bind_addr":"a","bind_port":1,"target_host":"t","target_port":2)";
  // The kind may be a string or a map with one key whose value is null; both are written back as
  // the string. The names are case sensitive, so "Local" is unknown. Ports stop at 65535: 65536 is
  // a wrong value, while 80.0 is a wrong type even though it is whole. An empty target_host is
  // accepted but null is not. The array form needs exactly five elements, as a spec has no
  // optional tail. A text such as "L 8080:db:5432" is not parsed here.
  const ReadCase cases[] = {
      {R"({"kind":"local")" + tail + R"(,"x":0})", R"({"kind":"local")" + tail + "}"},
      {R"({"kind":{"remote":null})" + tail + "}", R"({"kind":"remote")" + tail + "}"},
      {R"({"kind":{"remote":1})" + tail + "}", "error: invalid type: integer `1`, expected unit"},
      {R"({"kind":"Local")" + tail + "}", "error: unknown variant `Local`, expected one of `local`, `remote`, `dynamic`"},
      {R"({"kind":"reverse")" + tail + "}", "error: unknown variant `reverse`, expected one of `local`, `remote`, `dynamic`"},
      {R"({"kind":{"local":null,"remote":null})" + tail + "}", "error: invalid value: map, expected map with a single key"},
      {R"({"kind":2)" + tail + "}", "error: invalid type: integer `2`, expected string or map"},
      {R"({"kind":"local","bind_addr":"a","target_port":2})", "error: missing field `bind_port`"},
      {R"({"kind":"local","bind_addr":"a","bind_port":65536,"target_host":"t","target_port":2})",
       "error: invalid value: integer `65536`, expected u16"},
      {R"({"kind":"local","bind_addr":"a","bind_port":80.0,"target_host":"t","target_port":2})",
       "error: invalid type: floating point `80.0`, expected u16"},
      {R"({"kind":"local","bind_addr":"a","bind_port":1,"target_host":null,"target_port":2})",
       "error: invalid type: null, expected a string"},
      {R"(["dynamic","a",65535,"",0])", R"({"kind":"dynamic","bind_addr":"a","bind_port":65535,"target_host":"","target_port":0})"},
      {R"(["dynamic","a",1,""])", "error: invalid length 4, expected struct Spec with 5 elements"},
      {R"(["dynamic","a",1,"",0,0])", "error: invalid length 6, expected fewer elements in array"},
      {R"("L 8080:db:5432")", R"(error: invalid type: string "L 8080:db:5432", expected struct Spec)"},
  };
  expect_reads<ForwardSpec>(cases);
  // The kind reader is also called directly, without a spec around it. A default JsonValue is
  // null, and the message then asks for a string or map.
  EXPECT_EQ(deserialize_forward_kind(JsonValue("dynamic")).value(), ForwardKind::Dynamic);
  EXPECT_EQ(deserialize_forward_kind(JsonValue()).error().message, "invalid type: null, expected string or map");
}

}  // namespace
}  // namespace pelk
