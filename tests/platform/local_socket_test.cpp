/*
 * Tests the way from a name to a connected socket: local_socket_dir finds or makes the folder,
 * local_socket_path puts the socket's name in it, LocalListener::listen takes that path and
 * connect_local_socket reaches it. The bool argument decides whether a missing folder may be made.
 * The fixture points XDG_RUNTIME_DIR at a temporary folder, so the user's real runtime folder is
 * left alone. Checks that involve a second user need root and are left out without it, and the
 * last tests ask the kernel who is at the other end.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/other_user.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

// The order of the members matters: env reads the path of runtime, so runtime must be built first.
// Destruction runs the other way round, and the variable is restored before the folder object
// goes.
class LocalSocketTest : public ::testing::Test {
 protected:
  test::TempDir runtime{"pelk-rt"};
  test::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST_F(LocalSocketTest, FolderIsCreatedOwnerOnlyUnderTheRuntimeFolder) {
  auto dir = local_socket_dir(true);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, runtime.path() / "pelk");
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Passing false is enough here because the call above has already made the folder.
  auto path = local_socket_path("pelk-me-0123456789ab", false);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, runtime.path() / "pelk" / "pelk-me-0123456789ab.sock");
}

TEST_F(LocalSocketTest, MissingFolderIsNotCreatedOnRequest) {
  auto dir = local_socket_dir(false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, std::errc::no_such_file_or_directory);
}

// A folder others could use, or another user's folder under our name, is never used and never
// blocks us: a private stand-in with an unguessable name takes its place, and every later caller
// (the client, which makes nothing) finds that same stand-in.
TEST_F(LocalSocketTest, AFolderOthersCouldUseGetsAPrivateStandIn) {
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& dir, const std::filesystem::path& elsewhere);
    bool needs_root;
  };
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, so the chmod after it
  // sets the exact bits. In the link case the target itself is private: only looking at the link,
  // not through it, shows that the folder is unfit.
  const Case cases[] = {
      {"open to the group", [](auto& dir, auto&) { ::mkdir(dir.c_str(), 0750); ::chmod(dir.c_str(), 0750); }, false},
      {"world writable", [](auto& dir, auto&) { ::mkdir(dir.c_str(), 0777); ::chmod(dir.c_str(), 0777); }, false},
      {"a link to a private folder", [](auto& dir, auto& elsewhere) {
         ::mkdir(elsewhere.c_str(), 0700);
         ::symlink(elsewhere.c_str(), dir.c_str());
       }, false},
      {"a file", [](auto& dir, auto&) { ::close(::open(dir.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
      {"another user's private folder", [](auto& dir, auto&) {
         ::mkdir(dir.c_str(), 0700);
         // If the folder cannot be given away it is removed again, so the lstat after prepare
         // fails the test instead of letting it run on a folder that is still ours.
         if (::chown(dir.c_str(), test::kOtherUid, test::kOtherUid) != 0) ::rmdir(dir.c_str());
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    test::TempDir rt("pelk-rt");
    test::ScopedEnv local("XDG_RUNTIME_DIR", rt.path().string());
    const auto taken = rt.path() / "pelk";
    c.prepare(taken, rt.path() / "elsewhere");
    struct stat before {};
    ASSERT_EQ(::lstat(taken.c_str(), &before), 0);

    // Nothing is made until a listener needs it.
    auto none = local_socket_dir(false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, std::errc::no_such_file_or_directory) << none.error().message;

    auto dir = local_socket_dir(true);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_NE(*dir, taken);
    EXPECT_EQ(dir->parent_path(), rt.path());
    EXPECT_TRUE(dir->filename().string().starts_with("pelk-")) << *dir;
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The taken folder is left as it was.
    struct stat after {};
    ASSERT_EQ(::lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);

    // Every later caller agrees on it, and a listener there is reached.
    auto again = local_socket_dir(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *dir);
    auto path = local_socket_path("standin", false);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->parent_path(), *dir);
    auto listener = LocalListener::listen(*path);
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(connect_local_socket(*path));
  }
}

// Stand-ins that are not private folders of ours are passed over, whatever their names.
TEST_F(LocalSocketTest, AStandInOthersCouldUseIsPassedOver) {
  const auto taken = runtime.path() / "pelk";
  ASSERT_EQ(::mkdir(taken.c_str(), 0777), 0);
  ::chmod(taken.c_str(), 0777);
  const auto open_one = runtime.path() / "pelk-AAAAAA";
  ASSERT_EQ(::mkdir(open_one.c_str(), 0777), 0);
  ::chmod(open_one.c_str(), 0777);
  const auto link_one = runtime.path() / "pelk-AAAAAB";
  ASSERT_EQ(::mkdir((runtime.path() / "elsewhere").c_str(), 0700), 0);
  // The target is a private folder of ours, so a check that followed the link would accept this
  // name.
  ASSERT_EQ(::symlink((runtime.path() / "elsewhere").c_str(), link_one.c_str()), 0);
  // This folder has the right mode and only the wrong owner, which takes root to set up; the other
  // two are tested either way.
  if (::geteuid() == 0) {
    const auto others = runtime.path() / "pelk-AAAAAC";
    ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
    ASSERT_EQ(::chown(others.c_str(), test::kOtherUid, test::kOtherUid), 0);
  }
  // The unfit folders count as nothing found, so a lookup that may not create has to fail; the
  // next call must then make a new folder beside them.
  EXPECT_FALSE(local_socket_dir(false));
  auto dir = local_socket_dir(true);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_NE(*dir, open_one);
  EXPECT_NE(*dir, link_one);
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// With nowhere to make a stand-in, the error says what is wrong with the usual folder (as root,
// which writes into any folder, the check runs as another user).
TEST_F(LocalSocketTest, NoRoomForAStandInNamesTheTakenFolder) {
  test::TempDir rt("pelk-rt");
  test::ScopedEnv local("XDG_RUNTIME_DIR", rt.path().string());
  const auto taken = rt.path() / "pelk";
  ASSERT_EQ(::mkdir(taken.c_str(), 0777), 0);
  ::chmod(taken.c_str(), 0777);
  // Returns an exit code and not a bool because it may run in a forked child, whose exit status is
  // all that comes back: 0 for the expected message, 3 for anything else.
  auto check = [] {
    auto dir = local_socket_dir(true);
    return !dir && dir.error().message.find("is open to other users") != std::string::npos ? 0 : 3;
  };
  int result;
  if (::geteuid() == 0) {
    // Both folders go to the other user, so that the checking process owns them. The usual folder
    // is then unfit only for its open mode, which is the reason the message must give.
    ASSERT_EQ(::chown(taken.c_str(), test::kOtherUid, test::kOtherUid), 0);
    ASSERT_EQ(::chown(rt.path().c_str(), test::kOtherUid, test::kOtherUid), 0);
    ::chmod(rt.path().c_str(), 0500);
    result = test::wait_exit_code(test::fork_as_other_user(check));
    ASSERT_EQ(::chown(rt.path().c_str(), 0, 0), 0);
  } else {
    ::chmod(rt.path().c_str(), 0500);
    result = check();
  }
  ::chmod(rt.path().c_str(), 0700);
  EXPECT_EQ(result, 0);
}

TEST_F(LocalSocketTest, TooLongANameIsRefused) {
  // A Unix socket address has a small fixed space for the path, 108 bytes on Linux, so 120
  // characters do not fit even before the folder is added. The refusal comes when the path is
  // built, not at a later bind.
  auto path = local_socket_path(std::string(120, 'x'), true);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().code, std::errc::filename_too_long);
}

TEST_F(LocalSocketTest, OnlyTheFirstListenerHoldsTheSocket) {
  auto path = local_socket_path("first", true);
  ASSERT_TRUE(path);
  auto first = LocalListener::listen(*path);
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = LocalListener::listen(*path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, std::errc::address_in_use);
  // The refused listener leaves the first one's socket in place.
  EXPECT_EQ(::lstat(path->c_str(), &st), 0);
  // Connecting shows that the first listener still answers, which the mere presence of the socket
  // file would not prove.
  auto client = connect_local_socket(*path);
  EXPECT_TRUE(client) << client.error().message;
}

TEST_F(LocalSocketTest, StaleSocketFileIsReplacedAndRemovedAtTheEnd) {
  auto path = local_socket_path("stale", true);
  ASSERT_TRUE(path);
  { auto gone = LocalListener::listen(*path); ASSERT_TRUE(gone); }
  // The block above ended the listener's life, and its destructor has to take both the socket and
  // the lock file with it.
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(std::filesystem::exists(path->string() + ".lock"));
  auto refused = connect_local_socket(*path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::no_such_file_or_directory);

  // A socket file left by a listener that died is taken over.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path->c_str());
  // bind creates the socket file, and closing the descriptor does not remove it. That is the state
  // a killed listener leaves: a file at the path with nobody behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto taken = LocalListener::listen(*path);
  ASSERT_TRUE(taken) << taken.error().message;
}

// A lock file someone made anew after ours was removed by hand is theirs: it stays.
TEST_F(LocalSocketTest, OnlyItsOwnLockFileIsRemoved) {
  auto path = local_socket_path("lockfile", true);
  ASSERT_TRUE(path);
  const std::string lock_path = path->string() + ".lock";
  {
    auto listener = LocalListener::listen(*path);
    ASSERT_TRUE(listener) << listener.error().message;
    ASSERT_TRUE(std::filesystem::exists(lock_path));
    ASSERT_EQ(::unlink(lock_path.c_str()), 0);
    // Same name, but a new file. `other` is declared after the listener and so is closed before
    // it; when the listener cleans up, only the identity of the file can show that it is not its
    // own. Its socket file is still its own and has to go.
    UniqueFd other(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other);
  }
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(LocalSocketPeers, OnlyAClosedPeerHasHungUp) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd ours(fds[0]), theirs(fds[1]);
  EXPECT_FALSE(peer_hung_up(ours.get()));
  ASSERT_EQ(::write(theirs.get(), "x", 1), 1);
  EXPECT_FALSE(peer_hung_up(ours.get()));  // data to read is no hang-up
  // Once "x" is read, our end would see end of file, although the peer can still receive. End of
  // file alone is therefore no sign of a hang-up.
  ASSERT_EQ(::shutdown(theirs.get(), SHUT_WR), 0);
  EXPECT_FALSE(peer_hung_up(ours.get()));  // it still reads what we send
  theirs.reset();
  EXPECT_TRUE(peer_hung_up(ours.get()));
}

TEST_F(LocalSocketTest, PeerCredentialsNameTheOtherProcess) {
  auto path = local_socket_path("peer", true);
  ASSERT_TRUE(path) << path.error().message;
  auto listener = LocalListener::listen(*path);
  ASSERT_TRUE(listener);
  auto client = connect_local_socket(*path);
  ASSERT_TRUE(client);
  // The connection already waits in the listener's queue, so accept returns without a second
  // thread. Both ends belong to this process, hence the comparison with our own pid and user.
  UniqueFd served(::accept(listener->fd(), nullptr, nullptr));
  auto peer = peer_credentials(served.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
}

// The kernel's record of a client that runs as another user: what both ends check.
TEST(LocalSocketPeers, AnotherUsersProcessIsSeenAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::OpenListener open;
  ASSERT_TRUE(open.listener);
  pid_t child = test::fork_as_other_user([&] { return connect_local_socket(open.path) ? 0 : 3; });
  // The kernel notes the peer's credentials when it connects, so they can be read even if the
  // child has exited by then.
  UniqueFd served(::accept(open.listener->fd(), nullptr, nullptr));
  auto peer = peer_credentials(served.get());
  // Waiting for the child comes before its credentials are judged: a code other than 0 means that
  // it never got connected, and then there is nothing to compare.
  ASSERT_EQ(test::wait_exit_code(child), 0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, test::kOtherUid);
  EXPECT_EQ(peer->pid, child);
}

}  // namespace
}  // namespace pelk
