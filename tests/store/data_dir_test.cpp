/*
 * Exercises the preparation of the data folder and the two identifiers tied to it.
 * prepare_data_dir turns the given text into an absolute root, refuses a folder that others own or
 * can write to, and creates the fixed subfolders. The instance id is stored in the folder and must
 * be the same for processes that start together. The user-scoped name is derived from the account
 * and the root path, so the root has to be settled before a name is taken from it.
 */
#include "store/data_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "platform/account.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(DataDir, PrepareCreatesTheFixedFoldersOwnerOnly) {
  TempDir tmp;
  // The parent folder does not exist either, so the whole chain has to be created.
  auto home = (tmp / "a" / "pelk").string();
  auto dir = prepare_data_dir(home);
  ASSERT_TRUE(dir) << dir.error().message;
  for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir->root / sub)) << sub;
  }
  struct stat st{};
  stat(dir->root.c_str(), &st);
  // The mask covers the group and other bits; a mode of 0755 would leave 055 here and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(prepare_data_dir(home));  // again, with everything present
  EXPECT_EQ(dir->daemon_token_path(), std::filesystem::path(home) / "run" / "daemon.token");
}

TEST(DataDir, TheRootIsMadeAbsoluteBeforeAnythingIsDerivedFromIt) {
  TempDir tmp;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(tmp / "one");
  std::filesystem::create_directories(tmp / "two");
  struct Case {
    std::filesystem::path cwd;
    std::string home;
    std::filesystem::path root;
  };
  const Case cases[] = {
      {tmp / "one", "rel", tmp / "one" / "rel"},
      {tmp / "two", "rel", tmp / "two" / "rel"},
      {tmp / "two", "./a/../rel/", tmp / "two" / "rel"},
      {tmp / "one", (tmp / "abs").string() + "/", tmp / "abs"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    // The working directory belongs to the whole process. It is restored before the assertion, so
    // that a failure cannot leave later tests inside a temporary folder that is about to vanish.
    std::filesystem::current_path(c.cwd);
    auto dir = prepare_data_dir(c.home);
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(dir) << c.home << ": " << dir.error().message;
    EXPECT_EQ(dir->root, c.root) << c.home;
    EXPECT_TRUE(std::filesystem::is_directory(c.root / "run")) << c.home;
    names.push_back(user_scoped_name(*dir));
  }
  // The same relative text from two folders: two folders, two daemons.
  EXPECT_NE(names[0], names[1]);
  // "rel" and "./a/../rel/" lead to the same root from the same folder, so they must share one
  // name. The folder a is not set up by the test.
  EXPECT_EQ(names[1], names[2]);
}

TEST(DataDir, AnExistingFolderIsNeverChangedAndASharedOneIsRefused) {
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    bool accepted;
  };
  // Reading by others is tolerated, writing is not. Against the write bits 022, mode 0755 leaves 0
  // and is accepted, while 0770 leaves 020 and is refused. The sticky bit of 01777 makes no
  // difference.
  const Case cases[] = {
      {"private", 0700, true},
      {"readable by others", 0755, true},
      {"sticky and writable by all", 01777, false},
      {"writable by the group", 0770, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = tmp / c.name;
    std::filesystem::create_directory(folder);
    // The mode given at creation is cut down by the umask, so the exact mode has to be set
    // afterwards.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto dir = prepare_data_dir(folder.string());
    EXPECT_EQ(dir.has_value(), c.accepted);
    if (!dir) {
      EXPECT_EQ(dir.error().code, ErrorCode::Io);
      EXPECT_EQ(dir.error().message,
                "data folder " + folder.string() + " cannot be used: other users can write to it");
      EXPECT_NE(dir.error().hint->find("`chmod 700 " + folder.string() + "`"), std::string::npos);
      // The refusal has to come before any subfolder is created.
      EXPECT_FALSE(std::filesystem::exists(folder / "run"));
    }
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask includes the sticky bit, so even a refused folder is shown to keep its full mode;
    // the hint leaves the chmod to the user.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST(DataDir, AFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir tmp;
  const auto folder = tmp / "theirs";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto dir = prepare_data_dir(folder.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "data folder " + folder.string() + " cannot be used: it belongs to another user");
}

TEST(DataDir, UnwritableLocationNamesTheFolderAndHints) {
  if (geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
  TempDir tmp;
  std::filesystem::create_directory(tmp / "ro");
  // Mode 0500 allows looking into the folder but not creating anything in it. Root is not bound by
  // these bits, hence the skip above.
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
    // A relative XDG_DATA_HOME is ignored, and the path falls back to the one under HOME.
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
  // The file holds the bare id without a line break, so the stored text equals the returned one.
  EXPECT_EQ(tmp.read("instance.id"), *id);
  EXPECT_EQ(*load_or_create_instance_id(dir), *id);

  // An id already on disk is trimmed and returned as it is, even when it is not 12 hex digits
  // long.
  tmp.write("instance.id", "  abc123\n");
  EXPECT_EQ(*load_or_create_instance_id(dir), "abc123");
}

TEST(InstanceId, EmptyFileIsRepairedNotReturned) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  // White space trims to nothing, which counts as no id: a new one is made and written back in
  // place of the old content.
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
  // Both processes find no id and race to create it. The child reports its result through the
  // pipe, and the word "error" cannot match an id.
  pid_t child = fork();
  if (child == 0) {
    auto id = load_or_create_instance_id(dir);
    std::string s = id ? *id : "error";
    (void)!write(fds[1], s.data(), s.size());
    // _exit skips the destructors and the test framework's own shutdown. A normal return would let
    // the child's copy of tmp remove the folder that the parent is still using.
    _exit(0);
  }
  auto mine = load_or_create_instance_id(dir);
  // The child can finish before anyone reads, because its few bytes fit into the pipe's buffer.
  waitpid(child, nullptr, 0);
  char buf[64] = {};
  auto n = read(fds[0], buf, sizeof buf);
  ASSERT_TRUE(mine);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), *mine);
}

TEST(UserScopedName, TheAccountNotTheEnvironmentNamesTheUser) {
  // The roots differ only in the case of one letter, which must be enough to give two names.
  // Neither folder is created by the test.
  DataDir a{"/home/ana/.local/share/pelk"}, b{"/home/ana/.local/share/Pelk"};
  std::string part;
  // Builds the expected middle part by keeping ASCII letters and digits: an account called
  // "svc.build-2" would give "svcbuild2".
  for (char c : account_name().value_or("user")) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) part += c;
  }
  const std::pair<const char*, const char*> environments[] = {
      {"ana.maría x1", nullptr}, {"", "bob"}, {nullptr, "bob"}, {nullptr, nullptr},
  };
  // A set drops equal names, so a size of 1 after the loop means that no environment changed the
  // result.
  std::set<std::string> names;
  for (const auto& [username, user] : environments) {
    ScopedEnv e1("USERNAME", username), e2("USER", user);
    auto name = user_scoped_name(a);
    EXPECT_TRUE(std::regex_match(name, std::regex("pelk-" + part + "-[0-9a-f]{12}"))) << name;
    names.insert(name);
  }
  // One data folder, one name: whatever the variables say.
  EXPECT_EQ(names.size(), 1u);
  EXPECT_NE(user_scoped_name(a), user_scoped_name(b));
}

}  // namespace
}  // namespace pelk
