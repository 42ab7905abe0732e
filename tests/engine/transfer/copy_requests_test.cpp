// The `copy` row through the engine's door as a user who may not touch root's files: permission
// failures name the side and hint at --sudo, nothing lands under the final name; with --sudo the
// copy goes through a private staging folder and root installs or reads the files.
#include "engine/transfer/copy_requests.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "store/secret_store.h"
#include "support/openssh_word.h"
#include "support/test_user.h"
#include "support/wait.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class CopyAsAnotherUser : public test::ServerEngineTest {
 protected:
  void SetUp() override {
    const fs::path keys = open_keys_.path() / "authorized_keys";
    // The account's home for these tests alone: staging folders made there are this test's.
    if (auto user = test::ensure_test_user()) {
      if (const passwd* pw = ::getpwnam(user->name.c_str())) ::chown(remote_home_.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    sshd_ = test::Sshd::start({.extra_config = {"AuthorizedKeysFile " + test::openssh_word(keys.string()),
                                                "SetEnv SHLVL=1 " + test::openssh_word("HOME=" + remote_home_.path().string())}});
    fs::copy_file(sshd_->authorized_keys(), keys);
    ::chmod(open_keys_.path().c_str(), 0755);
    ::chmod(keys.c_str(), 0644);
    auto saved = test::save_server_hosts(home_.dir, *sshd_, {"web"});
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Root's folder "shared" open for reading, with its folder "closed" and the root-only file "secret".
  fs::path shared_dir() {
    const fs::path dir = files_.path() / "shared";
    fs::create_directories(dir / "closed");
    ::chmod(files_.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "closed").c_str(), 0755);
    write_all(dir / "secret", "root only\n");
    ::chmod((dir / "secret").c_str(), 0600);
    return dir;
  }
  // What the account's staging left in its home.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(remote_home_.path() / ".pelk" / "tmp", ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }
  test::TempDir files_{"pelk-cp-perm"};
  test::TempDir open_keys_{"pelk-keys"};
  test::TempDir remote_home_{"pelk-cp-perm-home"};
};

TEST_F(CopyAsAnotherUser, PermissionFailuresHintAtSudoAndLeaveNothing) {
  auto user = test::ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  ASSERT_TRUE(test::save_host_copies_as_user(home_.dir, user->name, {"other"}));
  const fs::path dir = shared_dir();
  const fs::path local = files_.path() / "up.txt";
  write_all(local, "upload\n");

  auto a = handle_all({
      req::Copy{.srcs = {{std::nullopt, local.string()}}, .dst = {"other", (dir / "closed" / "up.txt").string()}},
      req::Copy{.srcs = {{"other", (dir / "secret").string()}}, .dst = {std::nullopt, (files_.path() / "down").string()}},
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
}

TEST_F(CopyAsAnotherUser, SudoInstallsAndReadsAsRootAndLeavesNoStaging) {
  auto user = test::ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  if (!test::grant_test_user_sudo()) GTEST_SKIP() << "cannot give the test account sudo";
  ASSERT_TRUE(test::save_host_copies_as_user(home_.dir, user->name, {"other", "wrong", "nopw"}));
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, host_sudo_secret_name("other"), user->password));
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, host_sudo_secret_name("wrong"), "not-the-password"));
  const fs::path dir = shared_dir();
  write_all(dir / "closed" / "keep.txt", "old\n");
  ::chmod((dir / "closed" / "keep.txt").c_str(), 0600);
  const fs::path local = files_.path() / "up.txt";
  write_all(local, "upload\n");
  write_all(files_.path() / "keep.txt", "new content\n");
  ::chmod(local.c_str(), 0604);
  ::chmod((files_.path() / "keep.txt").c_str(), 0604);
  const auto up = [&](std::string host, std::string dst, std::optional<std::string> mode = {}) {
    return req::Copy{.srcs = {{std::nullopt, local.string()}}, .dst = {std::move(host), std::move(dst)},
                     .sudo = true, .mode = std::move(mode)};
  };
  const auto down = [&](std::string host, std::string name) {
    return req::Copy{.srcs = {{std::move(host), (dir / "secret").string()}},
                     .dst = {std::nullopt, (files_.path() / name).string()}, .sudo = true};
  };

  // Refused passwords first: sudo's cached credential would let them through afterwards.
  auto a = handle_all({
      up("wrong", (dir / "closed" / "w.txt").string()),
      up("nopw", (dir / "closed" / "n.txt").string()),
      down("wrong", "down-wrong"),
      up("other", (dir / "closed" / "up.txt").string(), "640"),
      req::Copy{.srcs = {{std::nullopt, (files_.path() / "keep.txt").string()}},
                .dst = {"other", (dir / "closed").string()}, .sudo = true},
      up("other", (dir / "closed").string() + "/"),
      down("other", "down"),
      // A path relative to the login folder: root takes it below the home the copy resolved.
      up("other", "up-rel.txt"),
  });
  // A password sudo refused is called rejected; where none was stored, the hint asks to store one.
  for (std::size_t i : {0u, 1u, 2u}) {
    ASSERT_FALSE(a[i]) << i;
    EXPECT_EQ(a[i].error().code, ErrorCode::Remote) << a[i].error().message;
    const std::string hint = i == 1 ? "store the sudo password with `pelk host set-password <host> --sudo`"
                                    : "the sudo password was rejected (pelk sends the stored sudo password, else the "
                                      "login password): ask the user for the right one and store it with `pelk host "
                                      "set-password <host> --sudo`";
    EXPECT_EQ(a[i].error().hint, hint) << a[i].error().message;
  }
  EXPECT_FALSE(fs::exists(dir / "closed" / "w.txt"));
  EXPECT_FALSE(fs::exists(dir / "closed" / "n.txt"));
  EXPECT_FALSE(fs::exists(files_.path() / "down-wrong"));
  a.erase(a.begin(), a.begin() + 3);
  // A new file is root's, with the asked mode; the replaced one keeps its owner and its mode, not
  // the source's.
  ASSERT_TRUE(a[0]) << a[0].error().message;
  EXPECT_EQ(test::read_file(dir / "closed" / "up.txt"), "upload\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "closed" / "up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ((*a[0])["targets"][0], "other:" + (dir / "closed" / "up.txt").string());
  EXPECT_EQ((*a[0])["files"], 1);
  ASSERT_TRUE(a[1]) << a[1].error().message;
  EXPECT_EQ(test::read_file(dir / "closed" / "keep.txt"), "new content\n");
  ASSERT_EQ(::stat((dir / "closed" / "keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The same content again is left as it is, its mode too, and counted unchanged.
  ASSERT_TRUE(a[2]) << a[2].error().message;
  EXPECT_EQ((*a[2])["files"], 0);
  EXPECT_EQ((*a[2])["unchanged"], 1);
  ASSERT_EQ(::stat((dir / "closed" / "up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(a[3]) << a[3].error().message;
  EXPECT_EQ(test::read_file(files_.path() / "down"), "root only\n");
  ASSERT_TRUE(a[4]) << a[4].error().message;
  const passwd* pw = ::getpwnam(user->name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(test::read_file(fs::path(pw->pw_dir) / "up-rel.txt"), "upload\n");
  fs::remove(fs::path(pw->pw_dir) / "up-rel.txt");

  // What each copy put aside is removed by the host after it answered.
  const auto no_staging = [&] {
    for (const auto& name : staging_left()) {
      if (name.starts_with("cp-")) return false;
    }
    return true;
  };
  EXPECT_TRUE(test::wait_until(no_staging));
  for (const auto& name : staging_left()) EXPECT_FALSE(name.starts_with("cp-")) << name;
  for (const auto& entry : fs::directory_iterator(dir / "closed")) {
    EXPECT_EQ(entry.path().filename().string().find("pelk-part"), std::string::npos) << entry.path();
  }
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

void set_own_time(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Root installing a copy never writes through a link in root's tree: links where the source has a
// folder or a file are replaced, a new setuid file stays setuid, and links and folders keep their
// own times and bits as a plain copy does.
TEST_F(CopyAsAnotherUser, SudoInstallReplacesLinksAndKeepsBitsAndTimes) {
  auto user = test::ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  if (!test::grant_test_user_sudo()) GTEST_SKIP() << "cannot give the test account sudo";
  ASSERT_TRUE(test::save_host_copies_as_user(home_.dir, user->name, {"other"}));
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, host_sudo_secret_name("other"), user->password));
  const fs::path dir = shared_dir();
  const fs::path victim = dir / "victim";
  fs::create_directories(victim);
  write_all(victim / "f.txt", "victim");
  set_own_time(victim, 1400000000);
  const fs::path dest = dir / "inst";
  fs::create_directories(dest);
  ::chmod(dest.c_str(), 0755);
  fs::create_directory_symlink(victim, dest / "x");
  fs::create_symlink(victim / "f.txt", dest / "y");
  const fs::path src = files_.path() / "src";
  fs::create_directories(src / "x");
  fs::create_directories(src / "sub");
  write_all(src / "x" / "pwned.txt", "pwned");
  write_all(src / "y", "new y");
  write_all(src / "s", "setuid");
  ::chmod((src / "s").c_str(), 04755);
  fs::create_symlink("y", src / "l");
  set_own_time(src / "l", 1300000000);
  ::chmod((src / "sub").c_str(), 0750);
  set_own_time(src / "sub", 1500000000);

  auto a = handle_all({req::Copy{.srcs = {{std::nullopt, src.string() + "/."}},
                                 .dst = {"other", dest.string()},
                                 .sudo = true,
                                 .opts = CopyOptions{.links = true}}});
  ASSERT_TRUE(a[0]) << a[0].error().message;
  EXPECT_EQ(test::read_file(victim / "f.txt"), "victim");
  EXPECT_EQ(lstat_of(victim).st_mtime, 1400000000);
  EXPECT_FALSE(fs::exists(victim / "pwned.txt"));
  EXPECT_TRUE(S_ISDIR(lstat_of(dest / "x").st_mode));
  EXPECT_EQ(test::read_file(dest / "x" / "pwned.txt"), "pwned");
  EXPECT_TRUE(S_ISREG(lstat_of(dest / "y").st_mode));
  EXPECT_EQ(test::read_file(dest / "y"), "new y");
  EXPECT_EQ(lstat_of(dest / "s").st_mode & 07777, 04755u);
  EXPECT_EQ(lstat_of(dest / "s").st_uid, 0u);
  EXPECT_EQ(fs::read_symlink(dest / "l"), "y");
  EXPECT_EQ(lstat_of(dest / "l").st_mtime, 1300000000);
  EXPECT_EQ(lstat_of(dest / "sub").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(dest / "sub").st_mtime, 1500000000);
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    EXPECT_EQ(entry.path().filename().string().find("pelk-part"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace pelk
