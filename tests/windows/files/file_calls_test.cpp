/*
 * Checks file operations against the real Windows file system: atomic replacement, retried moves
 * and deletes, exclusive creation, positioned reads and writes, locks, private folders, copies and
 * renames. Nearly every case builds its files in a TempDir of its own and then inspects contents,
 * folder entry counts or the returned error. Handles opened without delete sharing play the part
 * of another program that blocks a rename or delete, and must be closed before the blocked
 * operation can succeed. Where the system's error matters, the tests match the "(os error N)"
 * ending of the message.
 */
#include <windows.h>

#include <thread>

#include "platform/append_stream.h"
#include "platform/executable_path.h"
#include "platform/file_copy.h"
#include "platform/file_handle.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/private_folder.h"
#include "platform/rename_no_replace.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

// Bounds the wait in the releasing thread, so a move that never reports a failure makes the test
// fail instead of hang.
constexpr DWORD kHangLimitMs = 60'000;

// Counts every direct entry, whatever its name, so a temporary file left behind shows up as a
// wrong total.
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A handle on `path` that lets others read and write but not delete or rename the name: what
// a reader that forgot FILE_SHARE_DELETE (or a scanner) holds.
HANDLE hold_without_delete_sharing(const std::filesystem::path& path) {
  // Replacing or deleting a file needs delete access, which Windows refuses while a handle opened
  // without FILE_SHARE_DELETE exists. The caller owns the handle and must close it.
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(AtomicWrite, ReplacesAnExistingFileAndLeavesNoTemporary) {
  TempDir tmp;
  auto target = tmp.write("hosts.toml", "old");
  ASSERT_TRUE(write_file_atomically(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  // Only the target remains; a leftover temporary would make this 2.
  EXPECT_EQ(entries(tmp.path()), 1u);
  ASSERT_TRUE(write_file_atomically(tmp / "fresh.toml", ""));
  EXPECT_EQ(read_file(tmp / "fresh.toml"), "");
  EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(AtomicWrite, ReplacesAFileAnotherHandleHasOpenWithDeleteSharing) {
  TempDir tmp;
  auto target = tmp.write("config.toml", "old");
  // This handle must share deletion, otherwise the replacement below would be refused as in the
  // ReplaceRetry cases.
  auto reader = FileHandle::open(target, {.read = true});
  ASSERT_TRUE(reader);
  auto written = write_file_atomically(target, "new");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(target), "new");
  // The reader still reads the file it opened.
  char buf[8] = {};
  // The name now leads to the new file, but the open handle still belongs to the replaced one, so
  // it reads "old".
  auto n = reader->read_at(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "old");
}

TEST(AtomicWrite, AMissingFolderFailsNamingTheTemporary) {
  TempDir tmp;
  auto written = write_file_atomically(tmp / "absent" / "x.toml", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::Io);
  // The message names the temporary, whose name begins with the target's name plus ".tmp", because
  // creating it is the step that fails.
  EXPECT_TRUE(written.error().message.starts_with("write " + path_utf8(tmp / "absent" / "x.toml.tmp")))
      << written.error().message;
  // Error 3 is "path not found": the folder is missing, not merely the file (error 2).
  EXPECT_NE(written.error().message.find("(os error 3)"), std::string::npos) << written.error().message;
}

TEST(ReplaceRetry, WaitsOutAHoldWithoutDeleteSharing) {
  TempDir tmp;
  auto target = tmp.write("state.json", "old");
  auto temp = tmp.write("state.77.tmp", "new");
  HANDLE held = hold_without_delete_sharing(target);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Without the hold's end the move fails with a short-hold error: what the retries are for.
  ASSERT_FALSE(::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
  // Read at once, since a later system call may overwrite the thread's last error.
  const DWORD refused = ::GetLastError();
  EXPECT_TRUE(refused == ERROR_SHARING_VIOLATION || refused == ERROR_ACCESS_DENIED) << refused;

  // A manual-reset event stays signalled, so the releaser cannot miss it even if the first failure
  // comes before it starts waiting, and setting it again does no harm.
  HANDLE failed_once = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread releaser([&] {
    // The hold goes only after the move has failed at least once.
    if (::WaitForSingleObject(failed_once, kHangLimitMs) == WAIT_OBJECT_0) ::CloseHandle(held);
  });
  std::uint32_t failures = 0;
  // The callback receives the number of failures so far. 60,000 attempts with 1 ms pauses leave
  // the releaser ample time to close its handle even on a loaded machine.
  auto moved = move_replacing_retrying(temp, target, 60'000, std::chrono::milliseconds(1), [&](std::uint32_t n) {
    failures = n;
    ::SetEvent(failed_once);
  });
  // The thread must be finished before the event it waits on is closed.
  releaser.join();
  ::CloseHandle(failed_once);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_GE(failures, 1u);
  EXPECT_EQ(read_file(target), "new");
  // The temporary was moved, not copied, so its name is gone.
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(ReplaceRetry, GivesUpAfterTheAttemptsWithTheSystemsError) {
  TempDir tmp;
  auto target = tmp.write("state.json", "old");
  auto temp = tmp.write("state.77.tmp", "new");
  HANDLE held = hold_without_delete_sharing(target);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::uint32_t waits = 0;
  auto moved = move_replacing_retrying(temp, target, 3, std::chrono::milliseconds(1), [&](std::uint32_t) { ++waits; });
  ::CloseHandle(held);
  // The hold is closed before this check, because a failed ASSERT returns at once and would leave
  // the file held.
  ASSERT_FALSE(moved);
  EXPECT_EQ(waits, 2u);  // three attempts, two pauses between them
  EXPECT_TRUE(moved.error().message.ends_with("(os error 32)") || moved.error().message.ends_with("(os error 5)"))
      << moved.error().message;
  // Giving up leaves the target with its old content.
  EXPECT_EQ(read_file(target), "old");
}

TEST(ReplaceRetry, OtherFailuresAreNotRetried) {
  TempDir tmp;
  std::uint32_t waits = 0;
  auto moved = move_replacing_retrying(tmp / "missing", tmp / "target", 10, std::chrono::milliseconds(1),
                                       [&](std::uint32_t) { ++waits; });
  ASSERT_FALSE(moved);
  // A missing source (error 2) will not cure itself by waiting, so no pause is made although ten
  // attempts were allowed.
  EXPECT_EQ(waits, 0u);
  EXPECT_TRUE(moved.error().message.ends_with("(os error 2)")) << moved.error().message;
}

TEST(DeleteRetry, GoneAndMissingAreTrueAHeldFileUsesUpItsAttempts) {
  TempDir tmp;
  // True means that the name is absent afterwards, not that this call removed something.
  EXPECT_TRUE(delete_file_retrying(tmp / "never-there", 3, std::chrono::milliseconds(1)));
  auto file = tmp.write("package", "x");
  HANDLE held = hold_without_delete_sharing(file);
  std::uint32_t waits = 0;
  EXPECT_FALSE(delete_file_retrying(file, 3, std::chrono::milliseconds(1), [&](std::uint32_t) { ++waits; }));
  // The callback runs before each pause, and no pause follows the last attempt: three attempts
  // give two calls.
  EXPECT_EQ(waits, 2u);
  ::CloseHandle(held);
  EXPECT_TRUE(delete_file_retrying(file, 3, std::chrono::milliseconds(1)));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(NewFiles, CreateAndPublishNeverReplaceAnExistingName) {
  TempDir tmp;
  auto made = create_new_file(tmp / "instance.id", "0123456789ab");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->existed);
  auto again = create_new_file(tmp / "instance.id", "other");
  ASSERT_TRUE(again);
  // A name already taken is a success with existed set, not an error, so callers must look at the
  // flag to know whether their content was written.
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(read_file(tmp / "instance.id"), "0123456789ab");

  auto published = publish_new_file(tmp / "record.json", "{}");
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->existed);
  auto twice = publish_new_file(tmp / "record.json", "[]");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->existed);
  EXPECT_EQ(read_file(tmp / "record.json"), "{}");
  // Two files were made; a temporary left by either publish call, including the one that found the
  // name taken, would raise the count.
  EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(ReadAndAppend, WholeFilesStartsAndAppendsWithPlainLineFeeds) {
  TempDir tmp;
  auto log = tmp / "audit.jsonl";
  ASSERT_TRUE(append_to_file(log, "one\n"));
  ASSERT_TRUE(append_to_file(log, "two\n"));
  auto whole = read_whole_file(log);
  ASSERT_TRUE(whole);
  // The exact comparison also shows that no carriage return was added to the line feeds.
  EXPECT_EQ(*whole, "one\ntwo\n");
  auto start = read_file_start(log, 5);
  ASSERT_TRUE(start);
  // The limit counts bytes, not lines: five bytes are "one", the line feed and the "t" of the next
  // line.
  EXPECT_EQ(*start, "one\nt");

  auto stream = open_append_stream(log);
  ASSERT_TRUE(stream) << stream.error().message;
  std::fputs("three\n", *stream);
  // Closing flushes the buffered text; before that the file might not yet hold "three".
  std::fclose(*stream);
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");

  auto missing = read_whole_file(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
}

TEST(FileHandleCalls, OffsetsSizeResizeAndStatus) {
  TempDir tmp;
  auto path = tmp / "spool";
  auto file = FileHandle::open(path, {.read = true, .write = true, .create = true, .exclusive = true});
  ASSERT_TRUE(file) << file.error().message;
  // Written out of order on purpose: five bytes at offset 6 leave a gap that the six bytes of
  // "hello " then fill, giving a size of 11.
  ASSERT_TRUE(file->write_at("world", 6));
  ASSERT_TRUE(file->write_at("hello ", 0));
  EXPECT_EQ(*file->size(), 11u);
  char buf[16] = {};
  ASSERT_TRUE(file->read_exact_at(buf, 5, 6));
  EXPECT_EQ(std::string(buf, 5), "world");
  auto past = file->read_at(buf, sizeof buf, 100);
  ASSERT_TRUE(past);
  // Reading beyond the end is a success with zero bytes.
  EXPECT_EQ(*past, 0u);
  // An exact read fails when it comes up short: from offset 8 only 3 of the 5 bytes exist.
  EXPECT_FALSE(file->read_exact_at(buf, 5, 8));
  // Cuts "hello world" to "hello", which the appender below extends to "hello!".
  ASSERT_TRUE(file->resize(5));
  ASSERT_TRUE(file->sync());
  auto by_handle = file->status();
  ASSERT_TRUE(by_handle);
  EXPECT_EQ(by_handle->kind, FileKind::Regular);
  EXPECT_EQ(by_handle->size, 5u);
  EXPECT_EQ(by_handle->link_count, 1u);
  auto by_name = file_status(path);
  ASSERT_TRUE(by_name);
  // Device and inode together identify a file, so asking by handle and by name must give the same
  // pair.
  EXPECT_EQ(by_name->inode, by_handle->inode);
  EXPECT_EQ(by_name->device, by_handle->device);
  // Exclusive creation refuses a name that exists, even when this same process made the file.
  EXPECT_FALSE(FileHandle::open(path, {.write = true, .create = true, .exclusive = true}));

  auto appender = FileHandle::open(path, {.append = true});
  ASSERT_TRUE(appender);
  ASSERT_TRUE(appender->write_all("!"));
  EXPECT_EQ(read_file(path), "hello!");
}

TEST(FileStatusCalls, MissingRegularAndFolder) {
  TempDir tmp;
  auto file = tmp.write("a.txt", "abc");
  const struct {
    std::filesystem::path path;
    FileKind kind;
  } cases[] = {
      {tmp / "missing", FileKind::Missing},
      {tmp / "missing" / "below", FileKind::Missing},
      {file, FileKind::Regular},
      {tmp.path(), FileKind::Directory},
  };
  // A missing name is a kind of status, not an error, and that holds too when its parent folder is
  // missing, for which Windows reports a different error code.
  for (const auto& c : cases) {
    auto st = file_status(c.path);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->kind, c.kind) << c.path.string();
  }
  EXPECT_EQ(file_status(file)->size, 3u);
}

TEST(ByteRangeLock, OneHandleExcludesAnotherUntilItCloses) {
  TempDir tmp;
  auto path = tmp / "audit.lock";
  const FileOpenMode mode{.read = true, .write = true, .create = true};
  // Both handles belong to this process, so the test shows that the lock is owned by a handle and
  // not by the process. A busy lock is a success holding false.
  auto first = FileHandle::open(path, mode);
  auto second = FileHandle::open(path, mode);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock(), Result<bool>(true));
  EXPECT_EQ(second->try_lock(), Result<bool>(false));
  // The lock keeps other lockers out, not readers and writers.
  ASSERT_TRUE(second->write_at("x", 0));
  // Windows enforces an exclusive byte-range lock against reads and writes through other handles,
  // so a lock covering byte 0 would have refused the write just made at offset 0.
  char c = 0;
  EXPECT_EQ(*first->read_at(&c, 1, 0), 1u);
  // Closing the handle is enough to free the lock; no separate unlock is called.
  first->close();
  EXPECT_EQ(second->try_lock(), Result<bool>(true));
}

TEST(LockFile, HeldBusyReleasedAndStale) {
  TempDir tmp;
  auto path = tmp / "hosts.lock";
  auto held = acquire_file_lock(path);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  // A deliberate short wait: nothing can free the lock meanwhile.
  auto busy = acquire_file_lock(path, {.wait_limit = std::chrono::milliseconds(50)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, ErrorCode::Busy);
  EXPECT_EQ(busy.error().message, "lock busy: " + path.string());
  // A living holder's file is never taken over, however old it looks.
  auto not_stale = acquire_file_lock(path, {.wait_limit = std::chrono::milliseconds(50),
                                            .stale_after = std::chrono::milliseconds(0)});
  // With a limit of zero every file counts as old, so only the living holder can be the reason for
  // this refusal.
  EXPECT_FALSE(not_stale);
  held->refresh();
  held->release();
  // Releasing also removes the file.
  EXPECT_FALSE(std::filesystem::exists(path));

  // An abandoned file (its holder is gone) older than the limit is taken over.
  tmp.write("hosts.lock", "");
  // Changing the file's times needs only FILE_WRITE_ATTRIBUTES access.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME old{};
  ::GetSystemTimeAsFileTime(&old);
  // FILETIME holds its 64-bit value as two 32-bit halves; joining them lets the subtraction borrow
  // across the halves.
  ULARGE_INTEGER t{{old.dwLowDateTime, old.dwHighDateTime}};
  // File times count units of 100 ns, 10,000,000 to the second, so an hour is 36,000,000,000
  // units.
  t.QuadPart -= 3600ull * 10'000'000;  // an hour ago
  old = {t.LowPart, t.HighPart};
  // The two null arguments leave the creation and access times alone; only the last-write time is
  // moved back.
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
  ::CloseHandle(h);
  // Called with the default options, so an hour must exceed the default staleness limit.
  auto taken = acquire_file_lock(path);
  ASSERT_TRUE(taken) << taken.error().message;
}

TEST(Folders, PrivateFoldersAndTheirRefusals) {
  TempDir tmp;
  auto nested = tmp / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folder(nested));
  ASSERT_TRUE(create_private_folder(nested));  // an existing folder is fine
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  ASSERT_TRUE(create_private_folders(tmp / "x" / "y"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "x" / "y"));
  auto file = tmp.write("plain", "");
  // An existing folder is accepted, but a file under that name is an error.
  auto blocked = create_private_folder(file);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("create " + file.string() + ": ")) << blocked.error().message;
  EXPECT_FALSE(create_private_folders(file / "below"));

  // The function returns the reason for refusing, or nothing when the folder is acceptable, so an
  // empty optional is the good outcome.
  EXPECT_EQ(private_folder_refusal(file, true), std::optional<std::string>("it is not a folder"));
  auto missing = private_folder_refusal(tmp / "missing", true);
  // A folder that cannot be examined is refused as well, rather than accepted for want of
  // evidence.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("it cannot be examined: ")) << *missing;
}

TEST(Folders, AFolderMadePrivateIsAccepted) {
  TempDir tmp;
  ASSERT_TRUE(create_private_folder(tmp / "data"));
  EXPECT_EQ(private_folder_refusal(tmp / "data", true), std::nullopt);
  EXPECT_EQ(private_folder_refusal(tmp / "data", false), std::nullopt);
}

TEST(Folders, AFolderMadeByHandIsClaimedAndAFileIsNot) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "by-hand");
  // Like the refusal check, claiming returns nothing on success and a reason otherwise. After the
  // claim the same folder must pass that check.
  EXPECT_EQ(claim_private_folder(tmp / "by-hand"), std::nullopt);
  EXPECT_EQ(private_folder_refusal(tmp / "by-hand", true), std::nullopt);
  EXPECT_EQ(claim_private_folder(tmp.write("plain", "")), std::optional<std::string>("it is not a folder"));
}

TEST(Copies, ExclusiveCopyKeepsContentAndTimeAndNeverReplaces) {
  TempDir tmp;
  auto from = tmp.write("hosts.toml", "[[hosts]]\n");
  auto to = tmp / "new" / "hosts.toml";
  // The target's folder is made first, and holds nothing but the copy, which the entry count at
  // the end relies on.
  std::filesystem::create_directory(tmp / "new");
  auto copied = copy_file_exclusive(from, to);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_FALSE(copied->existed);
  EXPECT_EQ(read_file(to), "[[hosts]]\n");
  // The copy carries the source's modification time, compared in nanoseconds, instead of the time
  // of copying.
  EXPECT_EQ(file_status(to)->modified_ns, file_status(from)->modified_ns);
  EXPECT_TRUE(name_taken(to));
  EXPECT_FALSE(name_taken(tmp / "nothing"));

  tmp.write("other.toml", "other");
  // The second source has different content, so a replaced target would be noticed.
  auto again = copy_file_exclusive(tmp / "other.toml", to);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(read_file(to), "[[hosts]]\n");
  EXPECT_EQ(entries(tmp / "new"), 1u);
  // A folder as the source is an error, not a recursive copy.
  EXPECT_FALSE(copy_file_exclusive(tmp.path(), tmp / "folder-copy"));
}

TEST(Renames, WithoutReplacingWhatHasTheName) {
  TempDir tmp;
  auto a = tmp.write("a", "A");
  auto b = tmp.write("b", "B");
  // A taken name makes the rename report failure, and both files must keep their own content.
  EXPECT_FALSE(rename_no_replace(a, b));
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");
  EXPECT_TRUE(rename_no_replace(a, tmp / "c"));
  EXPECT_EQ(read_file(tmp / "c"), "A");
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST(RunningProgram, IsThisTestProgram) {
  auto exe = locate_executable();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  // The expected name is fixed here, so renaming the test program means changing this line too.
  EXPECT_EQ(exe->filename(), std::filesystem::path(L"pelk_windows_files_tests.exe"));
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace pelk
