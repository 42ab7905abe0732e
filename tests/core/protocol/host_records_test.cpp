// Host test results, pool rows, keys, facts and paths as JSON, and the host test reader.
#include "core/protocol/host_records.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

TEST(HostRecords, HostTestResultWriters) {
  // Neither ok nor facts is set, yet both are written: ok defaults to true, and facts without
  // values become an empty object. The J delimiter is needed because "publickey(agent)" puts a
  // parenthesis right before a quote.
  expect_written_as(HostTestResult{.host = "web1", .auth = "publickey(agent)", .connect_ms = 120},
                    R"J({"host":"web1","ok":true,"auth":"publickey(agent)","connect_ms":120,"facts":{}})J");
  // Only the three facts that are set appear inside the facts object, followed by the optional
  // host_key and banner.
  HostTestResult full{.host = "web1", .auth = "password", .connect_ms = 3,
                      .facts = {.os = "Linux", .kernel = "6.1", .last_addr = "10.0.0.1:22"},
                      .host_key = "new host key trusted on first use: SHA256:x", .banner = "hello"};
  expect_written_as(full, R"({"host":"web1","ok":true,"auth":"password","connect_ms":3,"facts":{"os":"Linux","kernel":"6.1",)"
                          R"("last_addr":"10.0.0.1:22"},"host_key":"new host key trusted on first use: SHA256:x","banner":"hello"})");
  expect_written_as(Facts{}, "{}");
}

TEST(HostRecords, HostTestResultReader) {
  // These are the five required members, without braces so that cases can add to them. Reading and
  // writing them again gives the same text, so the expected output only adds the braces.
  const std::string req = R"("host":"h","ok":true,"auth":"a","connect_ms":1,"facts":{})";
  const std::string out = "{" + req + "}";
  // Null is accepted for host_key and banner, where it means absent, but not for facts, which must
  // at least be an empty object. The ok field takes a JSON boolean only, neither "true" nor 1.
  // When connect_ms and facts are both missing, the error names the earlier one. An array may end
  // after facts, its fifth element.
  const ReadCase cases[] = {
      {"{" + req + R"(,"host_key":null,"banner":null,"new":1})", out},
      {R"({"host":"h","ok":true,"auth":"a","connect_ms":1,"facts":null})", "error: invalid type: null, expected struct Facts"},
      {R"({"host":"h","ok":"true","auth":"a","connect_ms":1,"facts":{}})", R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"host":"h","ok":1,"auth":"a","connect_ms":1,"facts":{}})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"host":"h","ok":true,"auth":"a"})", "error: missing field `connect_ms`"},
      {R"({"host":"h","ok":true,"auth":"a","connect_ms":-5,"facts":{}})", "error: invalid value: integer `-5`, expected u64"},
      {R"({"host":"h","ok":true,"auth":"a","connect_ms":2.5,"facts":{}})", "error: invalid type: floating point `2.5`, expected u64"},
      {R"(["h",true,"a",1,{}])", out},
      {R"(["h",true,"a",1])", "error: invalid length 4, expected struct HostTestResult with 7 elements"},
      {R"(["h",true,"a",1,{},null,null,1])", "error: invalid length 8, expected fewer elements in array"},
      {R"("h")", R"(error: invalid type: string "h", expected struct HostTestResult)"},
  };
  expect_reads<HostTestResult>(cases);
}

TEST(HostRecords, PoolRowsKeysAndPaths) {
  // The first row leaves conns at its default and is written without it; the second sets 2 and
  // shows it.
  EXPECT_EQ(json_to_compact_text(result_list_to_value(std::vector<PoolConnectionRow>{
                {.alias = "a", .auth = "password", .age_secs = 5, .idle_secs = 1},
                {.alias = "b", .auth = "publickey(agent)", .age_secs = 6, .idle_secs = 2, .conns = 2}})),
            R"([{"alias":"a","auth":"password","age_secs":5,"idle_secs":1},)"
            R"J({"alias":"b","auth":"publickey(agent)","age_secs":6,"idle_secs":2,"conns":2}])J");
  // KeyInfo is filled by position, so moving its members would put these values under the wrong
  // keys.
  EXPECT_EQ(result_list_json_text(std::vector<KeyInfo>{{"k", "ssh-ed25519", "SHA256:f", "ssh-ed25519 AAAA pelk-k", "/d/keys/k"}}),
            R"([{"name":"k","algorithm":"ssh-ed25519","fingerprint":"SHA256:f","public_key":"ssh-ed25519 AAAA pelk-k",)"
            R"("path":"/d/keys/k"}])");
  // The non-ASCII letter is written as it is, not as an escape.
  EXPECT_EQ(json_to_compact_text(*utf8_bytes_to_value("/home/ü/.ssh/config")), R"("/home/ü/.ssh/config")");
  // The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 does not allow. The
  // conversion reports an error instead of replacing the bytes.
  auto bad = utf8_bytes_to_value(std::filesystem::path(std::string("/x\xed\xa0\x80y")));
  // Reading the error below is only valid if the conversion failed, so the test must stop here
  // otherwise.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace pelk
