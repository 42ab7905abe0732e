// A file on this machine read or written front to back by a copy (a descriptor here, a HANDLE on
// Windows). Unlike FileHandle, a new file takes the permission bits it is given (under the
// creation mask) rather than owner-only ones, and the bits and times are set on the open file.
// Errors carry the system's text alone; callers add the operation and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

class StreamFile {
 public:
  StreamFile() = default;
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile();

  static Result<StreamFile> open_read(const std::filesystem::path& path);
  // Created or truncated, never through a link: a link planted under the name is not written
  // through.
  static Result<StreamFile> create(const std::filesystem::path& path, std::uint32_t mode);
  // Created only where nothing has the name (a link, even a dangling one, included): fails when
  // anything is there.
  static Result<StreamFile> create_new(const std::filesystem::path& path, std::uint32_t mode);
  // An existing file opened for writing at its start, never through a link nor when the file has
  // other names (hard links): writing it must not change a file reached another way.
  static Result<StreamFile> open_write(const std::filesystem::path& path);

  bool is_open() const { return native_ >= 0; }
  Result<void> seek(std::uint64_t offset);
  // Up to `size` bytes from the current position; empty at the end.
  Result<std::string> read_some(std::size_t size);
  // Every byte, retrying short writes.
  Result<void> write_all(std::string_view bytes);
  // Every byte of each piece in turn, in as few calls as the system allows (no joined copy).
  Result<void> write_all(const std::vector<std::string>& pieces);
  Result<void> set_mode(std::uint32_t mode);
  // Access and modification times, seconds since the epoch.
  Result<void> set_times(std::int64_t seconds);
  Result<void> sync();
  // Asks the system to start putting what was written so far on disk, without waiting for it, so
  // that the sync before a large file's rename finds little left to do. Only a hint: where the
  // system has no such call, or it fails, nothing happens.
  void start_writeback();
  // Closes and says whether the system reported a failure while closing.
  Result<void> close();

 private:
  explicit StreamFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;
};

}  // namespace pelk
