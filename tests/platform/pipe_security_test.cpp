#include "platform/pipe_security.h"

#include <string>

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(PipeSecurity, DescriptorTextGrantsTheUserAndLocalSystemOnly) {
  struct Case {
    std::string sid;
    std::string sddl;
  };
  const Case cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001",
       "D:P(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;;GA;;;SY)"},
      {"S-1-5-18", "D:P(A;;GA;;;S-1-5-18)(A;;GA;;;SY)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipe_sddl(c.sid), c.sddl) << c.sid;
    // No entry for the administration group, unlike the files' list.
    EXPECT_EQ(pipe_sddl(c.sid).find(";BA)"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelk
