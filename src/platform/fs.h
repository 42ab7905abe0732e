// File-system primitives with the safety every store needs: whole-file atomic replacement,
// owner-only creation and exclusive creation. POSIX stand-ins for the Windows file calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

struct AtomicWriteOptions {
  // Also fsync the folder after the rename, so the new name survives a crash. Stores and
  // secrets want it; high-rate records (output spools, operation progress) can skip it.
  bool sync_folder = true;
  // fsync the file's bytes before the rename, so a crash never leaves an empty file in place.
  bool sync_file = true;
  // For a file of the user's own that we edit (a login script), not one of ours: the new file
  // keeps the permission bits of the one it replaces, and one made new gets 0644. On Windows it
  // takes its folder's inherited access instead of the owner-only list.
  bool keep_mode = false;
};

// Replaces `target` with `bytes`: a unique temporary sibling ("name.tmp<pid>.<n>") created
// owner-only (0600, O_EXCL|O_NOFOLLOW; see `keep_mode`) before the first byte, then renamed over
// the target.
// Readers see the old or the new content, never a mix. Fails with IO "write {}: {}" naming the
// temporary file or "rename {}: {}" naming the target; on failure the temporary file is removed.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   AtomicWriteOptions options = {});

// The temporary sibling name for one write; unique per process and call.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Creates a new file that must not exist yet, owner-only, never through a symbolic link, and
// writes `bytes` into it. Fails with IO "create {}: {}" (EEXIST included; see `exists`).
struct CreateResult {
  bool existed = false;  // the file was already there; nothing was written
};
Result<CreateResult> create_new_file(const std::filesystem::path& path, std::string_view bytes, int mode = 0600);

// Puts a new file in place with its whole content at once: written to a temporary sibling,
// then hard-linked to `path`, which fails when `path` exists. No reader ever sees it half written.
// Fails with IO "write {}: {}" or "create {}: {}" naming `path`; the temporary file is removed.
Result<CreateResult> publish_new_file(const std::filesystem::path& path, std::string_view bytes);

// Owner-only access: folders 0700, files 0600. A path that already grants nothing to group or
// others is left as it is. Best effort: callers ignore the outcome.
Result<void> restrict_to_owner(const std::filesystem::path& path);

// Adds `bytes` at the end of `path` in one append-mode write (created owner-only when missing),
// then fsyncs it. What the file held before is never rewritten. Only a regular file takes the
// bytes: the open never waits (a named pipe with no reader), and a pipe, device or socket at the
// path, the null device included, fails. Fails with IO "write {}: {}".
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file, from a path a user or another program may point anywhere: the open never
// waits (a named pipe with no writer, a terminal) and anything but a regular file fails with IO
// "{kind}, not a regular file" (a folder with the system's text). The system's null device reads
// as an empty file, so a path set to it (OpenSSH's "/dev/null" idiom) means "nothing in it".
// Other failures carry the system text (ENOENT included).
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The file's first `max_bytes` bytes (all of it when shorter); fails as read_whole_file.
Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes);
// Whatever the user named on the command line, up to `max_bytes`, read as a stream: a pipe (process
// substitution, /dev/stdin) is read until its writer ends. Never for paths the program finds itself.
Result<std::string> read_stream_start(const std::filesystem::path& path, std::size_t max_bytes);
// This process's standard input up to its end or `max_bytes`, whichever comes first; IO with
// the system's text on a failed read.
Result<std::string> read_standard_input_start(std::size_t max_bytes);

// fsync of a folder, so that renames and creations inside it are on disk.
void sync_folder(const std::filesystem::path& folder);

// Puts every written file of the file system holding `inside` on disk in one call (syncfs), for
// many files written at once. False where the system has no such call (Windows): the caller then
// syncs its files one by one.
bool sync_file_system(const std::filesystem::path& inside);

// The system's text for errno `err` ("No such file or directory (os error 2)" style is not used:
// the plain strerror text).
std::string system_error_text(int err);

}  // namespace pelk
