// Proves the test server works with the system ssh client before any SSH code of ours uses it.
#include "support/process.h"
#include "support/sshd.h"

namespace pelk::test {
namespace {

TEST(SshdFixture, SystemSshLogsInAndRunsACommand) {
  auto sshd = Sshd::start();
  auto r = run_process(sshd->ssh_argv({"echo", "hello from $USER; exit 7"}));
  EXPECT_EQ(r.exit_code, 7) << r.err << "\n" << sshd->log();
  EXPECT_EQ(r.out, "hello from " + sshd->user() + "\n");
}

TEST(SshdFixture, RefusesAKeyItDoesNotKnow) {
  auto sshd = Sshd::start();
  TempDir tmp;
  auto stranger = generate_key(tmp / "stranger");
  auto argv = sshd->ssh_argv({"true"});
  for (auto& a : argv) {
    if (a == sshd->user_key().string()) a = stranger.string();
  }
  auto r = run_process(argv);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST(SshdFixture, StopsOnRequestAndFreesThePort) {
  auto sshd = Sshd::start();
  int port = sshd->port();
  sshd->stop();
  EXPECT_FALSE(sshd->running());
  auto again = Sshd::start({.port = port});
  EXPECT_EQ(again->port(), port);
}

}  // namespace
}  // namespace pelk::test
