// The `copy` row through the engine's door as a user who may not touch root's files: permission
// failures name the side and hint at --sudo, nothing lands under the final name, and --sudo for a
// non-root login is refused before anything is copied.
#include "engine/copy_requests.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "store/host_store.h"
#include "support/test_user.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class CopyAsAnotherUser : public test::ServerEngineTest {
 protected:
  void SetUp() override {
    const fs::path keys = open_keys_.path() / "authorized_keys";
    sshd_ = test::Sshd::start({.extra_config = {"AuthorizedKeysFile " + keys.string()}});
    fs::copy_file(sshd_->authorized_keys(), keys);
    ::chmod(open_keys_.path().c_str(), 0755);
    ::chmod(keys.c_str(), 0644);
    auto saved = test::save_server_hosts(home_.dir, *sshd_, {"web"});
    ASSERT_TRUE(saved) << saved.error().message;
  }
  test::TempDir files_{"pelk-cp-perm"};
  test::TempDir open_keys_{"pelk-keys"};
};

TEST_F(CopyAsAnotherUser, PermissionFailuresHintAtSudoAndLeaveNothing) {
  auto user = test::ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  auto saved = rewrite_hosts(open_host_store(home_.dir), [&](std::vector<Host>& hosts) -> Result<void> {
    Host h = hosts[0];
    h.alias = "other";
    h.user = user->name;
    hosts.push_back(h);
    return {};
  });
  ASSERT_TRUE(saved);
  const fs::path dir = files_.path() / "shared";
  fs::create_directories(dir / "closed");
  ::chmod(files_.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "closed").c_str(), 0755);
  write_all(dir / "secret", "root only\n");
  ::chmod((dir / "secret").c_str(), 0600);
  const fs::path local = files_.path() / "up.txt";
  write_all(local, "upload\n");

  auto a = handle_all({
      req::Copy{.srcs = {{std::nullopt, local.string()}}, .dst = {"other", (dir / "closed" / "up.txt").string()}},
      req::Copy{.srcs = {{"other", (dir / "secret").string()}}, .dst = {std::nullopt, (files_.path() / "down").string()}},
      req::Copy{.srcs = {{std::nullopt, local.string()}}, .dst = {"other", (dir / "x").string()}, .sudo = true},
  });
  ASSERT_FALSE(a[0]);
  EXPECT_EQ(a[0].error().code, ErrorCode::Remote);
  EXPECT_EQ(a[0].error().hint, "retry with --sudo");
  EXPECT_EQ(a[0].error().message,
            "create other:" + (dir / "closed" / ".up.txt.pelk-part").string() + ": Permission denied");
  EXPECT_FALSE(fs::exists(dir / "closed" / "up.txt"));
  ASSERT_FALSE(a[1]);
  EXPECT_EQ(a[1].error().hint, "retry with --sudo");
  EXPECT_EQ(a[1].error().message, "open other:" + (dir / "secret").string() + ": Permission denied");
  EXPECT_FALSE(fs::exists(files_.path() / "down"));
  EXPECT_FALSE(fs::exists(files_.path() / ".down.pelk-part"));
  ASSERT_FALSE(a[2]);
  EXPECT_EQ(a[2].error().code, ErrorCode::Usage);
  EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
}  // namespace pelk
