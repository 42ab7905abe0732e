// What a fixture ends when it goes: the processes that name its folder, with the sessions they
// lead, and those started with its sshd's environment; never a process of another folder.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "support/leftover_processes.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// Starts `script` detached from the test, in a session of its own whose leader names `arg` as its
// $0, and gives the pid of the `sleep` it left in that session.
pid_t start_detached(const std::string& script, const std::filesystem::path& arg, const std::filesystem::path& pid_file,
                     const std::map<std::string, std::string>& env = {}) {
  const std::string leader = "sleep 300 & echo $! > " + shell_quote(pid_file.string()) + "; " + script;
  ProcessOptions options{.env = env};
  run_process({"sh", "-c",
               "setsid sh -c " + shell_quote(leader) + " " + shell_quote(arg.string()) + " >/dev/null 2>&1 < /dev/null &"},
              options);
  EXPECT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }));
  const std::string text = read_file(pid_file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

TEST(LeftoverProcesses, AFolderEndsWhatNamesItWithItsSessionAndNothingElse) {
  TempDir mine{"pelk-left"};
  TempDir other{"pelk-left"};
  const pid_t left = start_detached("wait", mine / "job.exit", mine / "left.pid");
  const pid_t bystander = start_detached("wait", other / "job.exit", other / "bystander.pid");
  ASSERT_GT(left, 0);
  ASSERT_GT(bystander, 0);
  EXPECT_EQ(processes_of_folder(mine.path()).size(), 1u);  // the leader; its sleep names nothing

  end_processes_of_folder(mine.path());
  EXPECT_FALSE(process_runs(left));
  EXPECT_TRUE(processes_of_folder(mine.path()).empty());
  EXPECT_TRUE(process_runs(bystander));

  end_processes_of_folder(other.path());
  EXPECT_FALSE(process_runs(bystander));
}

TEST(LeftoverProcesses, AnEnvironmentEndsWhatWasStartedWithIt) {
  TempDir dir{"pelk-left"};
  const std::string mark = "PELK_LEFT_MARK=" + dir.path().string();
  const pid_t left = start_detached("wait", "/", dir / "left.pid", {{"PELK_LEFT_MARK", dir.path().string()}});
  ASSERT_GT(left, 0);
  EXPECT_FALSE(processes_with_environment(mark).empty());
  end_processes([&] { return processes_with_environment(mark); });
  EXPECT_FALSE(process_runs(left));
  EXPECT_TRUE(processes_with_environment(mark).empty());
}

// A job a test started on its server (in a session of its own, so the server's end alone would not
// end it) goes with the server.
TEST(LeftoverProcesses, ATestServerEndsWhatItsSessionsLeftRunning) {
  auto sshd = Sshd::start();
  auto started = run_process(sshd->ssh_argv({"setsid sleep 300 > /dev/null 2>&1 < /dev/null & echo $!"}));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const pid_t job = static_cast<pid_t>(std::stol(started.out));
  ASSERT_TRUE(process_runs(job));
  sshd.reset();
  EXPECT_FALSE(process_runs(job));
}

// A test program that ends without its fixtures' clean-up (an abort skips every destructor) takes
// its server and what the server's sessions left running with it.
TEST(LeftoverProcesses, ATestServerEndsWithAProgramThatAborts) {
  TempDir dir{"pelk-left"};
  const auto told = dir / "told";
  // The program that aborts, forked while this one has no thread but its own.
  const pid_t program = ::fork();
  if (program == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto sshd = Sshd::start();
    auto started = run_process(sshd->ssh_argv({"setsid sleep 300 > /dev/null 2>&1 < /dev/null & echo $!"}));
    std::ofstream(told) << sshd->dir().string() << "\n" << started.out;
    std::abort();
  }
  ASSERT_GT(program, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  std::istringstream lines(read_file(told));
  std::string server_dir, job_text;
  std::getline(lines, server_dir);
  std::getline(lines, job_text);
  ASSERT_FALSE(server_dir.empty());
  ASSERT_FALSE(job_text.empty());
  const std::string mark = "TMUX_TMPDIR=" + (std::filesystem::path(server_dir) / "tmux").string();
  const pid_t job = static_cast<pid_t>(std::stol(job_text));

  // The server shows its config's path in its title.
  auto server = [&] {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(entry.path() / "cmdline").find(server_dir) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  };
  EXPECT_TRUE(wait_until([&] { return processes_with_environment(mark).empty() && server().empty(); }));
  EXPECT_FALSE(process_runs(job));
  // What the aborted program left goes here.
  end_processes([&] { return processes_with_environment(mark); });
  end_processes(server);
  std::error_code ec;
  std::filesystem::remove_all(server_dir, ec);
}

}  // namespace
}  // namespace pelk::test
