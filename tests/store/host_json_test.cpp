// A saved host as JSON.
#include "store/host_json.h"

#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk {
namespace {

// The plain host is unsaved and gives no port, yet its text holds "port":22 and no word about
// being unsaved, so the default port is written and the flag is not.
TEST(HostJson, LeavesOutUnsetOptionsAndEmptyLists) {
  Host plain{.alias = "web1", .host = "web1", .user = "root", .unsaved = true};
  EXPECT_EQ(result_json_text(plain), R"({"alias":"web1","host":"web1","port":22,"user":"root"})");
  EXPECT_EQ(json_to_compact_text(result_to_value(plain)), result_json_text(plain));

  Host full{.alias = "a", .host = "h", .port = 2222, .user = "u", .key = "~/.ssh/k", .key_name = "k", .jump = "j",
            .group = "prod/db", .tags = {"x"}, .note = "n", .encoding = "gbk", .facts = Facts{},
            .proxy_command = "nc %h %p", .identity_files = {"~/.ssh/a"}, .certificate = "c", .identities_only = false,
            .host_key_alias = "ha", .host_key_policy = "strict", .known_hosts_files = {"/k"}, .legacy_algos = true,
            .algorithms = {{"macs", "m"}, {"Ciphers", "c"}}, .config_errors = {"e"}, .config_warnings = {"w"},
            .compression = false, .expires = "2026-12-31"};
  // A set option is written even when its value is false or empty, hence "identities_only":false,
  // "compression":false and "facts":{}. The algorithms come out in byte order of their names:
  // Ciphers was added after macs but starts with a capital, so it goes first.
  const std::string golden =
      R"({"alias":"a","host":"h","port":2222,"user":"u","key":"~/.ssh/k","key_name":"k","jump":"j","group":"prod/db",)"
      R"("tags":["x"],"note":"n","encoding":"gbk","facts":{},"proxy_command":"nc %h %p","identity_files":["~/.ssh/a"],)"
      R"("certificate":"c","identities_only":false,"host_key_alias":"ha","host_key_policy":"strict",)"
      R"("known_hosts_files":["/k"],"legacy_algos":true,"algorithms":{"Ciphers":"c","macs":"m"},"config_errors":["e"],)"
      R"("config_warnings":["w"],"compression":false,"expires":"2026-12-31"})";
  EXPECT_EQ(result_json_text(full), golden);
  EXPECT_EQ(json_to_compact_text(result_to_value(full)), golden);
  auto back = result_from_value<Host>(result_to_value(full));
  ASSERT_TRUE(back);
  // The JSON has no member for this flag, so a host read back is expected to have it false
  // whatever the source held.
  full.unsaved = false;
  EXPECT_EQ(*back, full);
  // An empty list still gives an array, not null.
  EXPECT_EQ(json_to_compact_text(result_list_to_value(std::vector<Host>{})), "[]");
}

}  // namespace
}  // namespace pelk
