// `exec --pty` with environment secrets: the secrets travel on standard input, which a terminal
// echoes; the command's output holds only what the command printed, round after round.
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

TEST(ExecUnderATerminal, OutputHoldsNeitherTheSecretsLineNorTheProcessIdLine) {
  RemotePelk p;
  ASSERT_EQ(p.run({"secret", "set", "tok", "--stdin"}, "tok-Value-123\n").exit_code, 0);
  ASSERT_EQ(p.run({"secret", "set", "two", "--stdin"}, "second-s3cret\n").exit_code, 0);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto r = p.run({"--json", "exec", "web", "--pty", "--env-secret", "T=tok", "--env-secret", "U=two", "--",
                    "tty >/dev/null && echo \"t=$T u=$U\""});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto j = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["stdout"].value("text", ""), "t=****** u=******\n") << r.out;
  }
}

}  // namespace
}  // namespace pelk::test
