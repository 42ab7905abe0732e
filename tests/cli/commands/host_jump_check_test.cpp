// The jump check before a host is saved: every name that resolves to nothing carries the same hint,
// whatever kept the lookup from finding it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/commands/host_jump_check.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::cli::test {
namespace {

using pelk::test::ScopedEnv;
using pelk::test::TempDir;

constexpr const char* kJumpHint = "add the jump host first (or use user@host[:port])";

TEST(JumpChainCheck, ANameThatDoesNotResolveIsHintedToAddTheJumpHost) {
  TempDir tmp;
  const auto config = tmp.write("ssh_config", "Host far\n  HostName far.example\n");
  ScopedEnv ssh_config("PELK_SSH_CONFIG", config.string());
  const HostStore store{tmp.path() / "hosts.toml", tmp.path() / "hosts.lock"};

  auto unknown = check_jump_chain(store, "web", "nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().hint, kJumpHint);

#ifndef _WIN32
  // A config others can write is refused by the lookup (file modes: not on Windows): its code and
  // message stay, the hint is the jump check's.
  ASSERT_EQ(::chmod(config.c_str(), 0666), 0);
  auto refused = check_jump_chain(store, "web", "far");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Io);
  EXPECT_EQ(refused.error().message.rfind("bad owner or permissions on ", 0), 0u) << refused.error().message;
  EXPECT_EQ(refused.error().hint, kJumpHint);
#endif
}

}  // namespace
}  // namespace pelk::cli::test
