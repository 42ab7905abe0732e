/*
 * Starts real child processes and checks how they exchange data, how they end and how their ids
 * are judged afterwards. Where a child really runs it is this same test program, started in one of
 * its child modes, so the expected output and exit code are known exactly. A piped child is driven
 * through write_all and read_until, a captured run returns its output as one result, and a
 * detached child is observed through the report file it writes. The last test checks process ids
 * together with start marks.
 */
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/detached_process.h"
#include "platform/piped_child.h"
#include "platform/process_liveness.h"
#include "platform/program_output.h"
#include "platform/windows/process_start.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "winproc_child.h"

namespace pelk {
namespace {

using win::UniqueHandle;

std::string program_text() { return win::narrow(test::winproc_test_program().native()); }

void write_all(NativePipe pipe, const std::string& text) {
  // Our ends are overlapped: each write waits on an event of its own.
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  DWORD n = 0;
  // FALSE with ERROR_IO_PENDING means the write is under way, not failed. GetOverlappedResult then
  // blocks until it is done, which keeps `ov` and `text` alive while the system still uses them.
  if (!::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &n, &ov)) {
    // A failed ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(::GetOverlappedResult(pipe, &ov, &n, TRUE));
  }
  ASSERT_EQ(n, text.size());
}

// Reads until `expected` has arrived or the pipe ends.
std::string read_until(NativePipe pipe, const std::string& expected) {
  std::string out;
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The search covers everything gathered so far, so a match split over two reads, "got:sec" then
  // "ond line", is still found. There is no time limit: a child that stays alive without writing
  // `expected` blocks the test.
  while (out.find(expected) == std::string::npos) {
    char buf[512];
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, &ov)) {
      // Any other error, such as the broken pipe left when the writer is gone, ends the loop, and
      // the caller gets what had arrived until then.
      if (::GetLastError() != ERROR_IO_PENDING) break;
      if (!::GetOverlappedResult(pipe, &ov, &n, TRUE)) break;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  // May hold more than `expected` if a read brought extra bytes, so comparing for equality also
  // catches surplus output.
  return out;
}

TEST(WinPipedChild, TalksThroughItsPipesAndEndsWithItsJob) {
  auto child = spawn_piped_child({program_text(), "--echo-lines"});
  ASSERT_TRUE(child) << child.error().message;
  UniqueHandle to(child->to_child), from(child->from_child), errors(child->errors);
  // Opened while the child still runs: this handle keeps the process object, and with it the exit
  // code, available after the child has ended. The two rights are for the wait and for
  // GetExitCodeProcess.
  UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(child->id)));
  ASSERT_TRUE(process);

  // The child's text-mode input turns "\r\n" into "\n" and its output turns it back, hence no
  // stray "\r" inside the echoed lines.
  write_all(to.get(), "hello there\r\nsecond line\r\n");
  EXPECT_EQ(read_until(from.get(), "got:second line\r\n"), "got:hello there\r\ngot:second line\r\n");
  EXPECT_EQ(read_until(errors.get(), "err:second line\r\n"), "err:hello there\r\nerr:second line\r\n");

  // Still reading its input: only the job's end stops it.
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  kill_child(child->id);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  // The echo mode returns 0 when its input ends, so 1 shows that the child was killed and did not
  // finish by itself.
  EXPECT_EQ(code, 1u);
  // Its pipe ends with it.
  EXPECT_EQ(read_until(from.get(), "never"), "");
}

TEST(WinPipedChild, AMissingProgramIsAnError) {
  auto child = spawn_piped_child({"pelk-no-such-program-here.exe", "x"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ErrorCode::Io);
  // Error 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_NE(child.error().message.find("os error 2"), std::string::npos) << child.error().message;
}

TEST(WinCommandLine, WordsComeBackAsTheyWere) {
  // Words that are hard to carry in one Windows command line: an empty word vanishes without
  // quotes, a space or tab would split a word, and backslashes change meaning when a quote follows
  // them.
  const std::vector<std::string> words = {"plain", "two words", "", R"(a"quote)", R"(trailing\)",
                                          R"(back\\slashes\ and space)", R"(\"both\")", "tab\there"};
  std::vector<std::string> args = words;
  auto run = run_captured(CapturedRun{.program = test::winproc_test_program(),
                                      .args = [&] {
                                        std::vector<std::string> a{"--print"};
                                        a.insert(a.end(), args.begin(), args.end());
                                        return a;
                                      }(),
                                      .quiet = true});
  ASSERT_TRUE(run) << run.error().message;
  std::string expected;
  // The child prints from argv[2] on, so neither program nor mode appears. The empty word comes
  // back as "[]", and text-mode output makes each "\n" a "\r\n".
  for (const auto& w : words) expected += "[" + w + "]\r\n";
  expected += "var=(unset)\r\n";
  EXPECT_EQ(run->output, expected);
  EXPECT_EQ(run->exit_code, test::kPrintExitCode);
  EXPECT_FALSE(run->timed_out);
}

TEST(WinCapturedRun, DropsVariablesAndKeepsTheOutputLimit) {
  // Set in this process for the children to inherit, and removed before the first ASSERT so that a
  // failure cannot leave it behind for later tests.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELK_WINPROC_VAR", L"inherited"));
  auto kept = run_captured(CapturedRun{.program = test::winproc_test_program(), .args = {"--print"}, .quiet = true});
  // Windows ignores case in variable names, so the lower-case entry means the same variable.
  auto dropped = run_captured(CapturedRun{.program = test::winproc_test_program(),
                                          .args = {"--print", "x"},
                                          .quiet = true,
                                          .drop_env = {"pelk_winproc_var"},
                                          .output_limit = 4});
  ::SetEnvironmentVariableW(L"PELK_WINPROC_VAR", nullptr);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->output, "var=inherited\r\n");
  ASSERT_TRUE(dropped) << dropped.error().message;
  // Reads stop being kept once past the limit; the first read may carry more than the limit.
  EXPECT_TRUE(dropped->output.starts_with("[x]")) << dropped->output;
  EXPECT_EQ(dropped->output.find("var="), std::string::npos);
}

TEST(WinCapturedRun, ATimeLimitEndsTheProgram) {
  auto run = run_captured(CapturedRun{.program = test::winproc_test_program(),
                                      .args = {"--hang"},
                                      .quiet = true,
                                      .time_limit = std::chrono::milliseconds(200)});
  // Running out of time is still a result, not an error: `timed_out` is set and there is no exit
  // code, since the hanging child never returned one.
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->exit_code);
}

TEST(WinCapturedRun, AMissingProgramIsAnError) {
  auto run = run_captured(CapturedRun{.program = "pelk-no-such-program-here.exe", .search_path = true});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, ErrorCode::Io);
}

// It starts in the folder it is given (a daemon must not pin its starter's folder), and the
// starter learns its process id.
TEST(WinDetachedProcess, RunsWithItsArgumentsAndVariablesAndNoConsole) {
  // Separate folders for the report and the child's working folder, so the `cwd=` line can only
  // match if `cwd` was applied.
  test::TempDir dir;
  test::TempDir work;
  auto report = dir / "report.txt";
  auto started = spawn_detached(DetachedCommand{.program = test::winproc_test_program(),
                                                .args = {"--report", win::narrow(report.native()), "one",
                                                         "two words"},
                                                .env = {{"PELK_WINPROC_VAR", "from the starter"}},
                                                .cwd = work.path()});
  ASSERT_TRUE(started) << started.error().message;
  std::string text;
  // "END" is the last thing the child writes, so a half-written report is not taken for a complete
  // one.
  ASSERT_TRUE(test::wait_until([&] {
    text = test::read_file(report);
    return text.find("END") != std::string::npos;
  }));
  const auto cwd_at = text.find("cwd=");
  ASSERT_NE(cwd_at, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, cwd_at), "arg=one\narg=two words\nvar=from the starter\nconsole=no\n");
  const auto cwd_end = text.find('\n', cwd_at);
  // Skips the 4 characters of "cwd=". With `cwd_at` 10 and `cwd_end` 18, the folder is the 4
  // characters from 14 to 17.
  const std::string cwd = text.substr(cwd_at + 4, cwd_end - cwd_at - 4);
  std::error_code ec;
  // Compares the folders themselves, as one folder can be spelled in several ways.
  EXPECT_TRUE(std::filesystem::equivalent(win::wide(cwd), work.path(), ec)) << cwd << " " << ec.message();
  EXPECT_EQ(text.substr(cwd_end + 1), "pid=" + std::to_string(*started) + "\nEND\n");
}

TEST(WinDetachedProcess, AMissingProgramIsAnError) {
  test::TempDir dir;
  auto started = spawn_detached(DetachedCommand{.program = dir / "absent.exe"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::Io);
}

// A status record's writer: this process runs; a child that has ended does not; a later process
// under a recorded id is told apart by its start.
TEST(WinProcessLiveness, RunningEndedAndReusedIds) {
  const std::uint64_t self = ::GetCurrentProcessId();
  const std::uint64_t mark = current_process_start_mark();
  // Must not be 0, because a mark of 0 leaves the start uncompared, as the check with `self` and 0
  // below shows.
  ASSERT_NE(mark, 0u);
  EXPECT_TRUE(process_still_runs(self, mark));
  EXPECT_TRUE(process_still_runs(self, 0));
  // Right id, wrong start: this stands for a later process that was given a recorded id.
  EXPECT_FALSE(process_still_runs(self, mark + 1));
  EXPECT_FALSE(process_still_runs(0, 0));

  // The first word of the command line becomes the child's argv[0], so the program is named again
  // to put the mode at argv[1].
  auto process = win::start_process(win::ProcessStart{
      .application = test::winproc_test_program().native(),
      .command_line = win::command_line({program_text(), "--print"})});
  ASSERT_TRUE(process) << process.error().message;
  const std::uint64_t child = process->dwProcessId;
  {
    // The raw handles belong to the test from here on. While they are open the id cannot be
    // reused, so the check inside the block must notice that the process has ended rather than
    // that its id is gone.
    UniqueHandle running(process->hProcess), thread(process->hThread);
    ASSERT_EQ(::WaitForSingleObject(running.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(process_still_runs(child, 0)) << "ended, though a handle still holds its id";
  }
  EXPECT_FALSE(process_still_runs(child, 0));
}

}  // namespace
}  // namespace pelk
