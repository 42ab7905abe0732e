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
#include "support/pty_process.h"

namespace pelk::test {
namespace {

// pelk on a pseudo-terminal that is also its controlling terminal, with no variable of the
// caller's environment steering it.
class PtyPelk : public PtyProcess {
 public:
  // The file backend keeps secrets where the tests can read them back through home.
  PtyPelk(const PelkHome& home, const std::vector<std::string>& args)
      : PtyProcess(argv_for(home, args), {{"HOME", home.path().string()}, {"PELK_SECRET_BACKEND", "file"}},
                   {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_AGENT", "PELK_MASTER_KEY",
                    "PELK_OUTPUT_ENCODING", "MSYSTEM", "PELK_SSH_CONFIG"}) {}

 private:
  // Static because it runs to build the base class's argument, before this object exists.
  static std::vector<std::string> argv_for(const PelkHome& home, const std::vector<std::string>& args) {
    std::vector<std::string> argv{pelk_binary(), "--home", home.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Tests wait for this text before they type: keys sent while echo is still on would appear on the
// screen and spoil the check.
const std::string kPrompt = "Value for secret DB: ";

TEST(HiddenPrompt, ReadsTheValueWithoutEchoingIt) {
  PelkHome home;
  PtyPelk pelk(home, {"secret", "set", "DB"});
  ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
  EXPECT_FALSE(pelk.modes().c_lflag & ECHO);
  pelk.type("hunter2 with spaces\r");
  int status = pelk.wait_exit();
  // The exit code has a meaning only after a normal exit, so a death by signal stops the test
  // here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << pelk.screen();
  EXPECT_NE(pelk.screen().find("secret DB stored"), std::string::npos) << pelk.screen();
  EXPECT_EQ(pelk.screen().find("hunter2"), std::string::npos) << pelk.screen();
  EXPECT_EQ(home.stored_secret("DB"), "hunter2 with spaces");
  // Read after pelk has ended, so this is the mode it left behind for the next program.
  EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
}

// The host commands ask at the same terminal, through the same reader.
TEST(HiddenPrompt, HostSetPasswordAsksAtTheTerminal) {
  PelkHome home;
  // set-password needs a host that exists. The prompt below is built from its user and address,
  // while the closing message names its alias.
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
  // Enter alone gives an empty line, a usage error (64). Ctrl-D with nothing typed is end of
  // input, a read failure (125).
  const EndingCase cases[] = {
      {"\r", 64, "error[USAGE]: empty value"},
      {"\x04", 125, "error[IO]: read password: unexpected end of file"},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    // A new home for each case, so a value stored by one cannot hide or cause a failure in the
    // next.
    PelkHome home;
    PtyPelk pelk(home, {"secret", "set", "DB"});
    ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
    pelk.type(c.keys);
    int status = pelk.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_NE(pelk.screen().find(c.message), std::string::npos) << pelk.screen();
    // nullopt means no entry at all, which differs from a stored empty string.
    EXPECT_EQ(home.stored_secret("DB"), std::nullopt);
    EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
  }
}

TEST(HiddenPrompt, CtrlDInsideALineIsIgnored) {
  PelkHome home;
  PtyPelk pelk(home, {"secret", "set", "DB"});
  ASSERT_TRUE(pelk.wait_for(kPrompt)) << pelk.screen();
  // In a terminal's line mode, Ctrl-D after some characters hands them over without a newline. A
  // reader that took that first piece as the whole line would store "abc" instead of "abcdef".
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
  // Without this, the echo check at the end could pass even if echo had never been turned off.
  ASSERT_FALSE(pelk.modes().c_lflag & ECHO);
  pelk.type("half");
  // The terminal turns Ctrl-C into SIGINT for its foreground processes, which is why pelk needs it
  // as its controlling terminal.
  pelk.type("\x03");
  int status = pelk.wait_exit();
  // pelk must die of the signal itself, not exit with a code of its own, so that its parent can
  // see the interruption.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(pelk.modes().c_lflag & ECHO);
  EXPECT_EQ(home.stored_secret("DB"), std::nullopt);
}

}  // namespace
}  // namespace pelk::test
