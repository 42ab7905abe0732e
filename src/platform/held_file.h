// A staged program file held from its check to its swap, for the updater: while it is held other
// processes may read it but neither write, delete nor rename it (Windows: read-only sharing of a
// handle that may rename the file; here, where a descriptor keeps nobody out, a change made
// meanwhile is found before the rename and refused), and the swap renames the very file that was
// checked, never whatever its name holds by then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "platform/file_handle.h"
#include "platform/file_move.h"
#include "platform/file_status.h"

namespace pelk {

class HeldFile {
 public:
  HeldFile() = default;

  // Opens the regular file at `path` for reading and for renaming it. A link at the name is not
  // followed and fails the open; so does a file another process holds open for writing or deleting
  // (on Windows a sharing violation, `busy`).
  static Result<HeldFile> open(const std::filesystem::path& path);

  bool is_open() const { return file_.is_open(); }
  // The open file, to read and examine through.
  FileHandle& file() { return file_; }
  // The name it is held under: where it was opened, or where a rename put it.
  const std::filesystem::path& path() const { return path_; }

  // Gives a program its run bits (rwxr-xr-x) through the held file; nothing to do on Windows.
  Result<void> make_runnable();

  // Renames the held file to `to`, in the same folder tree of one volume. With `replace` it takes
  // the place of a file that has that name in one step (POSIX semantics); without, an existing `to`
  // fails the rename and both files stay. A failure carries the system's text, `busy` when another
  // process holds a file for a moment (worth another try).
  std::optional<FileMoveFailure> rename_to(const std::filesystem::path& to, bool replace);

  void close() { file_.close(); }

 private:
  HeldFile(FileHandle file, std::filesystem::path path, const FileStatus& held)
      : file_(std::move(file)), path_(std::move(path)), held_(held) {}

  FileHandle file_;
  std::filesystem::path path_;
  // What the file was when it was opened (or last changed through here): a rename finds a write,
  // a change of bits or another file under the name by it.
  FileStatus held_;
};

}  // namespace pelk
