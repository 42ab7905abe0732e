#include <windows.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_move.h"
#include "platform/held_file.h"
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

// A staged new program beside the old one it is to replace.
struct StagedAndTarget {
  test::TempDir dir;
  std::pair<fs::path, fs::path> paths{dir / "pelk.exe.package", dir / "pelk.exe"};
  StagedAndTarget() {
    std::ofstream(paths.first, std::ios::binary) << "the new program";
    std::ofstream(paths.second, std::ios::binary) << "the old program";
  }
};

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

  // The staged file is held from its check on and renamed by its handle: over the running program
  // in one step where the system allows it, else onto the name freed by moving that program aside.
  auto held = HeldFile::open(staged);
  ASSERT_TRUE(held) << held.error().message;
  bool moved_aside = false;
  if (auto replaced = held->rename_to(target, true)) {
    EXPECT_TRUE(replaced->busy) << replaced->text;
    auto aside = move_file(target, backup, false);
    EXPECT_FALSE(aside) << aside->text;
    auto in = held->rename_to(target, false);
    EXPECT_FALSE(in) << in->text;
    moved_aside = true;
  }
  held->close();
  EXPECT_EQ(file_text(target), "the new program");
  EXPECT_FALSE(fs::exists(staged));
  if (moved_aside) {
    EXPECT_EQ(fs::file_size(backup), fs::file_size(test::winproc_test_program()));
  }
  EXPECT_EQ(::WaitForSingleObject(running.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the old process ended";

  ::SetEvent(finish.get());
  ASSERT_EQ(::WaitForSingleObject(running.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  ::GetExitCodeProcess(running.get(), &code);
  EXPECT_EQ(code, 0u);
  // Once it has ended, the old file can go.
  std::error_code ec;
  if (moved_aside) {
    EXPECT_TRUE(fs::remove(backup, ec)) << ec.message();
  }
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

// A staged file held for its swap: others may read it but neither write, delete nor move it, and
// the handle renames it, onto a free name or over a file that has the name when asked.
TEST(WinProgramSwap, AHeldFileKeepsWritersOutAndIsRenamedByItsHandle) {
  StagedAndTarget files;
  const auto& [staged, target] = files.paths;
  auto held = HeldFile::open(staged);
  ASSERT_TRUE(held) << held.error().message;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  EXPECT_TRUE(UniqueHandle(::CreateFileW(staged.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr)))
      << "a reader is let in";
  UniqueHandle writer(::CreateFileW(staged.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  auto moved = move_file(staged, files.dir / "elsewhere", true);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->busy) << moved->text;
  EXPECT_FALSE(::DeleteFileW(staged.c_str()));

  auto refused = held->rename_to(target, false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->busy) << refused->text;
  EXPECT_EQ(file_text(target), "the old program");
  auto replaced = held->rename_to(target, true);
  ASSERT_FALSE(replaced) << replaced->text;
  EXPECT_EQ(held->path(), target);
  held->close();
  EXPECT_EQ(file_text(target), "the new program");
  EXPECT_FALSE(fs::exists(staged));
}

// With replace, the rename takes the name of a file another handle still holds open (with delete
// sharing) in one step: the POSIX semantics of FileRenameInfoEx.
TEST(WinProgramSwap, AReplacingRenameTakesTheNameOfAFileStillOpen) {
  StagedAndTarget files;
  const auto& [staged, target] = files.paths;
  UniqueHandle reader(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  auto held = HeldFile::open(staged);
  ASSERT_TRUE(held) << held.error().message;
  auto replaced = held->rename_to(target, true);
  ASSERT_FALSE(replaced) << replaced->text;
  held->close();
  EXPECT_EQ(file_text(target), "the new program");
  char old[15] = {};
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(reader.get(), old, sizeof old, &n, nullptr));
  EXPECT_EQ(std::string(old, n), "the old program") << "the reader keeps the file it opened";
}

// A file another process holds open for writing cannot be held for its swap: a sharing violation.
TEST(WinProgramSwap, AFileOpenForWritingCannotBeHeld) {
  test::TempDir dir;
  const auto staged = dir / "kob.exe.package";
  { std::ofstream(staged, std::ios::binary) << "x"; }
  UniqueHandle writer(::CreateFileW(staged.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer);
  auto held = HeldFile::open(staged);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message.find("(os error 32)"), std::string::npos) << held.error().message;
  writer.reset();
  EXPECT_TRUE(HeldFile::open(staged));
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
