// The hidden prompt at a real terminal: pelk runs on a pseudo-terminal as its controlling
// terminal, reads the value there with echo off, and puts the terminal back however it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/pelk_home.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// pelk with standard input, output and error on the slave side of a new pseudo-terminal, which
// is also its controlling terminal. The test keeps the master and its own slave descriptor, to
// look at the terminal's settings after pelk has gone.
class PtyPelk {
 public:
  PtyPelk(const PelkHome& home, const std::vector<std::string>& args) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    const std::string slave_name = ::ptsname(master_);
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

    std::vector<std::string> argv{pelk_binary(), "--home", home.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "PELK_SECRET_BACKEND=file"};
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int tty = ::open(slave_name.c_str(), O_RDWR);  // the session's controlling terminal
      if (tty < 0) ::_exit(127);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyPelk() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(slave_);
    ::close(master_);
  }

  // Reads what the terminal shows until `text` appears (or the hang limit passes).
  bool wait_for(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      read_some(100);
    }
    return true;
  }

  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // The wait status once pelk has ended, with everything it showed read.
  int wait_exit() {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      read_some(20);
    }
    exited_ = true;
    while (read_some(50)) {
    }
    return status;
  }

  termios modes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[512];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

const std::string kPrompt = "Value for secret DB: ";

TEST(HiddenPrompt, ReadsTheValueWithoutEchoingIt) {
  PelkHome home;
  PtyPelk pelk(home, {"secret", "set", "DB"});
  ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
  EXPECT_FALSE(pelk.modes().c_lflag & ECHO);
  pelk.type("hunter2 with spaces\r");
  int status = pelk.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << pelk.screen();
  EXPECT_NE(pelk.screen().find("secret DB stored"), std::string::npos) << pelk.screen();
  EXPECT_EQ(pelk.screen().find("hunter2"), std::string::npos) << pelk.screen();
  EXPECT_EQ(home.stored_secret("DB"), "hunter2 with spaces");
  EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
}

// The host commands ask at the same terminal, through the same reader.
TEST(HiddenPrompt, HostSetPasswordAsksAtTheTerminal) {
  PelkHome home;
  auto added = home.run({"host", "add", "web", "--host", "10.0.0.5", "--user", "deploy", "--no-test"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  PtyPelk pelk(home, {"host", "set-password", "web", "--sudo"});
  ASSERT_TRUE(pelk.wait_for("sudo password for deploy@10.0.0.5: ")) << pelk.screen();
  EXPECT_FALSE(pelk.modes().c_lflag & ECHO);
  pelk.type("root pw\r");
  int status = pelk.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << pelk.screen();
  EXPECT_NE(pelk.screen().find("sudo password for web stored in the file secret store"), std::string::npos)
      << pelk.screen();
  EXPECT_EQ(pelk.screen().find("root pw"), std::string::npos) << pelk.screen();
  EXPECT_EQ(home.stored("host/web/sudo"), "root pw");
  EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
}

struct EndingCase {
  std::string keys;
  int exit_code;
  std::string message;
};

TEST(HiddenPrompt, AnEmptyLineOrEndOfInputStoresNothing) {
  const EndingCase cases[] = {
      {"\r", 64, "error[USAGE]: empty value"},
      {"\x04", 125, "error[IO]: read password: unexpected end of file"},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    PelkHome home;
    PtyPelk pelk(home, {"secret", "set", "DB"});
    ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
    pelk.type(c.keys);
    int status = pelk.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_NE(pelk.screen().find(c.message), std::string::npos) << pelk.screen();
    EXPECT_EQ(home.stored_secret("DB"), std::nullopt);
    EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
  }
}

TEST(HiddenPrompt, CtrlDInsideALineIsIgnored) {
  PelkHome home;
  PtyPelk pelk(home, {"secret", "set", "DB"});
  ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
  pelk.type("abc\x04");
  pelk.type("def\r");
  int status = pelk.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << pelk.screen();
  EXPECT_EQ(home.stored_secret("DB"), "abcdef");
}

TEST(HiddenPrompt, CtrlCEndsTheCommandAndRestoresEcho) {
  PelkHome home;
  PtyPelk pelk(home, {"secret", "set", "DB"});
  ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
  ASSERT_FALSE(pelk.modes().c_lflag & ECHO);
  pelk.type("half");
  pelk.type("\x03");
  int status = pelk.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
  EXPECT_EQ(home.stored_secret("DB"), std::nullopt);
}

}  // namespace
}  // namespace pelk::test
