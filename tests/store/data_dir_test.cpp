#include "store/data_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(DataDir, PrepareCreatesTheFixedFoldersOwnerOnly) {
  TempDir tmp;
  auto home = (tmp / "a" / "pelk").string();
  auto dir = prepare_data_dir(home);
  ASSERT_TRUE(dir) << dir.error().message;
  for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir->root / sub)) << sub;
  }
  struct stat st{};
  stat(dir->root.c_str(), &st);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(prepare_data_dir(home));  // again, with everything present
  EXPECT_EQ(dir->daemon_token_path(), std::filesystem::path(home) / "run" / "daemon.token");
}

TEST(DataDir, UnwritableLocationNamesTheFolderAndHints) {
  if (geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
  TempDir tmp;
  std::filesystem::create_directory(tmp / "ro");
  chmod((tmp / "ro").c_str(), 0500);
  auto r = prepare_data_dir((tmp / "ro" / "pelk").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create " + (tmp / "ro" / "pelk").string() + ": "));
  EXPECT_EQ(r.error().hint, "choose a writable data directory with --home / PELK_HOME");
}

TEST(DataDir, RootThatIsAFileFails) {
  TempDir tmp;
  auto file = tmp.write("pelk", "not a folder");
  auto r = prepare_data_dir(file.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Io);
}

TEST(DataDir, DefaultFollowsXdgThenHome) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(*default_data_dir(), std::filesystem::path("/x/data/pelk"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(*default_data_dir(), std::filesystem::path("/home/ana/.local/share/pelk"));
  }
}

TEST(InstanceId, CreatedOnceThenReadTrimmed) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  auto id = load_or_create_instance_id(dir);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(tmp.read("instance.id"), *id);
  EXPECT_EQ(*load_or_create_instance_id(dir), *id);

  tmp.write("instance.id", "  abc123\n");
  EXPECT_EQ(*load_or_create_instance_id(dir), "abc123");
}

TEST(InstanceId, EmptyFileIsRepairedNotReturned) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  tmp.write("instance.id", " \n");
  auto id = load_or_create_instance_id(dir);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 12u);
  EXPECT_EQ(tmp.read("instance.id"), *id);
}

TEST(InstanceId, ConcurrentProcessesAgree) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    auto id = load_or_create_instance_id(dir);
    std::string s = id ? *id : "error";
    (void)!write(fds[1], s.data(), s.size());
    _exit(0);
  }
  auto mine = load_or_create_instance_id(dir);
  waitpid(child, nullptr, 0);
  char buf[64] = {};
  auto n = read(fds[0], buf, sizeof buf);
  ASSERT_TRUE(mine);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), *mine);
}

TEST(UserScopedName, KeepsAsciiLettersAndDigitsAndHashesTheRoot) {
  DataDir a{"/home/ana/.local/share/pelk"}, b{"/home/ana/.local/share/Pelk"};
  struct Case {
    const char* username;
    const char* user;
    std::string part;
  };
  const Case cases[] = {
      {"ana.maría x1", nullptr, "anamarax1"},
      {"", "bob", ""},
      {nullptr, "bob", "bob"},
      {nullptr, nullptr, "user"},
  };
  for (const auto& c : cases) {
    ScopedEnv e1("USERNAME", c.username), e2("USER", c.user);
    auto name = user_scoped_name(a);
    EXPECT_TRUE(std::regex_match(name, std::regex("pelk-" + c.part + "-[0-9a-f]{12}"))) << name;
  }
  EXPECT_NE(user_scoped_name(a), user_scoped_name(b));
}

}  // namespace
}  // namespace pelk
