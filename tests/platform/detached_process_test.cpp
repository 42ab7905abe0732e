#include "platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

// Waits for the child to write its report (it runs on after spawn_detached returns).
std::string wait_for_file(const std::filesystem::path& path) {
  std::string text;
  if (test::wait_until([&] {
        text = test::read_file(path);
        return text.find("END") != std::string::npos;
      })) {
    return text;
  }
  return {};
}

TEST(DetachedProcess, RunsAloneInItsOwnSession) {
  test::TempDir dir;
  auto report = dir / "report";
  // Held open here without close-on-exec: the child must not inherit it.
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);

  DetachedCommand command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "exec > \"$1\"; echo pid=$$; echo sid=$(ps -o sid= -p $$ | tr -d ' '); echo var=$PELK_TEST_VAR; "
                  "echo stdin=$(readlink /proc/$$/fd/0); echo cwd=$(pwd -P); ls /proc/$$/fd > \"$1.fds\"; echo END",
                  "sh", report.string()};
  command.env = {{"PELK_TEST_VAR", "set"}};
  // It starts where it is told, never in the starter's folder (which it would pin for its life).
  test::TempDir work;
  command.cwd = work.path();
  auto started = spawn_detached(command);
  // The signal mask is read by a program exec'd straight from the shell: a shell that forks
  // children blocks signals of its own for a moment, so reading the shell's mask would race.
  DetachedCommand mask_check;
  mask_check.program = "/bin/sh";
  mask_check.args = {"-c", "exec grep SigBlk /proc/self/status > \"$1\"", "sh", (dir / "mask").string()};
  auto mask_started = spawn_detached(mask_check);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error().message;

  std::string text = wait_for_file(report);
  ASSERT_FALSE(text.empty());
  std::istringstream lines(text);
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find_first_of("=:");
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // In a session of its own, but not its leader, so it can never take a controlling terminal.
  EXPECT_NE(values["sid"], std::to_string(::getsid(0)));
  EXPECT_NE(values["sid"], values["pid"]);
  EXPECT_EQ(values["var"], "set");
  EXPECT_EQ(values["stdin"], "/dev/null");
  EXPECT_EQ(values["pid"], std::to_string(*started));
  EXPECT_EQ(values["cwd"], std::filesystem::canonical(work.path()).string());
  // The standard streams (stdout redirected by the script itself) and nothing the starter held.
  // (The shell may keep a copy of its own for the redirection.)
  std::string fds = test::read_file(dir / "report.fds");
  EXPECT_TRUE(fds.starts_with("0\n1\n")) << fds;
  EXPECT_EQ(fds.find("57\n"), std::string::npos) << fds;
  ASSERT_TRUE(mask_started);
  std::string mask;
  test::wait_until([&] {
    mask = test::read_file(dir / "mask");
    return mask.find('\n') != std::string::npos;
  });
  ASSERT_TRUE(mask.starts_with("SigBlk:")) << mask;
  EXPECT_EQ(mask.substr(7).find_first_not_of("\t 0\n"), std::string::npos) << mask;
}

TEST(DetachedProcess, AProgramThatCannotRunIsReported) {
  DetachedCommand command;
  command.program = "/nonexistent/pelk";
  auto started = spawn_detached(command);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::Io);
  EXPECT_NE(started.error().message.find("No such file"), std::string::npos) << started.error().message;

  command.program = "/bin/true";
  command.cwd = "/nonexistent/folder";
  auto nowhere = spawn_detached(command);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code, ErrorCode::Io);
}

}  // namespace
}  // namespace pelk
