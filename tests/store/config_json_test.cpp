// The configuration as JSON.
#include "store/config_json.h"

#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk {
namespace {

TEST(ConfigJson, WritesEverySettingInOrder) {
  Config config;
  // The default patterns would otherwise fill the array, and the check below needs an empty one.
  config.busy_patterns.clear();
  JsonValue v = result_to_value(config);
  ASSERT_EQ(v.size(), 36u);
  // Together with the count of 36, the two end keys catch a setting that is added, dropped or
  // moved to either end.
  EXPECT_EQ(v.begin().key(), "max_output_bytes");
  EXPECT_EQ((--v.end()).key(), "update_channel");
  EXPECT_EQ(json_to_compact_text(v["responders"]), "[]");
  EXPECT_EQ(json_to_compact_text(v["busy_patterns"]), "[]");
  config.responders.push_back({.pattern = "p", .reply = "r", .enter = true});
  std::string text = json_to_compact_text(result_to_value(config));
  // The fragment runs across neighbouring keys, so it pins their order as well as the field order
  // inside a rule.
  EXPECT_NE(text.find(R"("compression":false,"responders":[{"pattern":"p","reply":"r","enter":true}],"outputs_retention_hours":48,"outputs_max_mb":4096,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("session_cols":200,"session_rows":50,"host_key_policy":"tofu",)"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelk
