/*
 * Runs a table of names through check_key_name. For a good name it asks for acceptance alone; for
 * a refused one it also compares the Usage code, the absent hint and the full message, which
 * quotes the name as given.
 */
#include "engine/ssh/key_name.h"

namespace pelk {
namespace {

TEST(KeyName, FollowsTheAliasRuleAndRefusesDotOnlyNames) {
  const std::string alias_rule = "use letters, digits, '-', '_', '.' (max 64 chars)";
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"work", true},
      {"a.b", true},
      {".work", true},
      {"web-", true},
      {"A_1", true},
      {"...a", true},
      {std::string(64, 'k'), true},
      {"", false},
      {"-web", false},
      {"web 1", false},
      {"web/2", false},
      {"../master.key", false},
      {"..\\x", false},
      {"caf\xc3\xa9", false},
      {std::string(65, 'k'), false},
      {".", false},
      {"..", false},
      {"....", false},
  };
  for (const auto& c : cases) {
    auto checked = check_key_name(c.name);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    // An accepted name has no error to read, and one accepted wrongly has failed just above.
    if (checked) continue;
    EXPECT_EQ(checked.error().code, ErrorCode::Usage);
    EXPECT_FALSE(checked.error().hint);
    EXPECT_EQ(checked.error().message, fmt::format("invalid key name '{}': {}", c.name, alias_rule));
  }
}

}  // namespace
}  // namespace pelk
