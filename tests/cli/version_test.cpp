/*
 * Runs the built program with `--version` and matches its whole output, final newline included,
 * against one pattern.
 */
#include <regex>

#include "support/process.h"

namespace pelk::test {
namespace {

TEST(Version, PrintsNameVersionAndBuildStamp) {
  auto r = run_process({pelk_binary(), "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(pelk 0\.4\.6 \(build \d{8}\.\d{6}\)\n)"))) << r.out;
}

}  // namespace
}  // namespace pelk::test
