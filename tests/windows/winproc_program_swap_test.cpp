#include <windows.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_move.h"
#include "platform/windows/process_start.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"
#include "support/temp_dir.h"
#include "winproc_child.h"

namespace pelk {
namespace {

using win::UniqueHandle;
namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The update's swap of a running program: the running file is moved aside under its backup name
// and the new file moved onto the freed name; the old process runs on from the moved file.
TEST(WinProgramSwap, ARunningProgramIsMovedAsideAndReplaced) {
  test::TempDir dir;
  const auto target = dir / "pelk.exe";
  const auto backup = dir / "pelk.exe.backup";
  const auto staged = dir / "pelk.exe.package";
  ASSERT_TRUE(fs::copy_file(test::winproc_test_program(), target));
  { std::ofstream(staged, std::ios::binary) << "the new program"; }

  const auto tag = fmt::format("pelk-winproc-swap-{}", ::GetCurrentProcessId());
  UniqueHandle started(::CreateEventW(nullptr, TRUE, FALSE, win::wide(tag + "-started").c_str()));
  UniqueHandle finish(::CreateEventW(nullptr, TRUE, FALSE, win::wide(tag + "-finish").c_str()));
  auto process = win::start_process(win::ProcessStart{
      .application = target.native(),
      .command_line = win::command_line({win::narrow(target.native()), "--wait-event", tag + "-started", tag + "-finish"})});
  ASSERT_TRUE(process) << process.error().message;
  UniqueHandle running(process->hProcess), thread(process->hThread);
  ASSERT_EQ(::WaitForSingleObject(started.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));

  auto aside = move_file(target, backup, false);
  ASSERT_FALSE(aside) << aside->text;
  auto in = move_file(staged, target, false);
  ASSERT_FALSE(in) << in->text;
  EXPECT_EQ(file_text(target), "the new program");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(fs::file_size(backup), fs::file_size(test::winproc_test_program()));
  EXPECT_EQ(::WaitForSingleObject(running.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the old process ended";

  ::SetEvent(finish.get());
  ASSERT_EQ(::WaitForSingleObject(running.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  ::GetExitCodeProcess(running.get(), &code);
  EXPECT_EQ(code, 0u);
  // Once it has ended, the old file can go.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(backup, ec)) << ec.message();
}

TEST(WinProgramSwap, AMoveWithoutReplaceLeavesBothFiles) {
  test::TempDir dir;
  { std::ofstream(dir / "a", std::ios::binary) << "a"; }
  { std::ofstream(dir / "b", std::ios::binary) << "b"; }
  auto refused = move_file(dir / "a", dir / "b", false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->busy);
  EXPECT_NE(refused->text.find("(os error 183)"), std::string::npos) << refused->text;
  EXPECT_EQ(file_text(dir / "a"), "a");
  EXPECT_EQ(file_text(dir / "b"), "b");
  auto replaced = move_file(dir / "a", dir / "b", true);
  ASSERT_FALSE(replaced) << replaced->text;
  EXPECT_EQ(file_text(dir / "b"), "a");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// A file another process holds open without delete sharing refuses the move: busy, worth a retry.
TEST(WinProgramSwap, AFileHeldOpenIsBusy) {
  test::TempDir dir;
  { std::ofstream(dir / "held", std::ios::binary) << "held"; }
  UniqueHandle held(::CreateFileW((dir / "held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  ASSERT_TRUE(held);
  auto refused = move_file(dir / "held", dir / "moved", false);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->busy) << refused->text;
  held.reset();
  EXPECT_FALSE(move_file(dir / "held", dir / "moved", false));
}

}  // namespace
}  // namespace pelk
