// An open file owned by the program (a descriptor here, a HANDLE on Windows), for the callers
// that append, read at offsets or lock instead of writing whole files through fs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/file_status.h"

namespace pelk {

struct FileOpenMode {
  bool read = false;
  bool write = false;
  bool append = false;     // every write goes to the end, whoever else writes the file
  bool create = false;     // made owner-only (0600) when missing; an existing file keeps its access
  bool exclusive = false;  // with create: fail when the name exists
  bool truncate = false;
  bool no_follow = false;  // refuse a symbolic link in the last component
  // Windows: the open may also rename or delete the file, and while it is open other processes may
  // only read it (it fails while another holds the file open for writing or deleting). Nothing
  // changes here, where a descriptor keeps nobody out.
  bool for_replace = false;
};

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // Only a regular file is opened, and the open never waits: a named pipe, a device or a socket at
  // the name fails with IO "{kind}, not a regular file" (a folder with the system's text), so no
  // store file put in its place can hold the caller for good. Other failures carry the system's text.
  static Result<FileHandle> open(const std::filesystem::path& path, const FileOpenMode& mode);

  bool is_open() const { return native_ >= 0; }
  // The system's descriptor or HANDLE, for the platform's own calls on the open file.
  std::intptr_t native() const { return native_; }
  // Writes every byte (retrying short writes).
  Result<void> write_all(std::string_view bytes);
  // One write at the current position: how many bytes the file took (0 when it took none).
  Result<std::size_t> write_some(std::string_view bytes);
  // Every byte at `offset`, without moving a shared position: threads may write parts at once.
  Result<void> write_at(std::string_view bytes, std::uint64_t offset);
  // Cuts or extends the file to `size` bytes (zeros when extended).
  Result<void> resize(std::uint64_t size);
  // What the file system says about the open file itself, whatever its name is now.
  Result<FileStatus> status() const;
  // Up to `size` bytes from `offset`, without moving a shared position; 0 at the end.
  Result<std::size_t> read_at(char* buffer, std::size_t size, std::uint64_t offset);
  // Exactly `size` bytes from `offset`; a file that ends sooner is an IO error.
  Result<void> read_exact_at(char* buffer, std::size_t size, std::uint64_t offset);
  Result<std::uint64_t> size() const;
  Result<void> sync();
  // An exclusive advisory lock on the whole file without waiting: false while another open
  // file holds it. Closing the file releases it.
  Result<bool> try_lock();
  void close();

 private:
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;
};

}  // namespace pelk
