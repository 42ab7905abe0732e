// The tar stream a fresh tree travels in: written here for a host's `tar -x`, read here from a
// host's `tar -c`. GNU's form, which GNU tar, busybox and bsdtar all read: ustar headers, and a
// name or link text too long for its field in a "././@LongLink" entry just before its header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk::transfer {

inline constexpr std::size_t kTarBlock = 512;

enum class TarKind : char { File = '0', Link = '2', Dir = '5', Other = '?' };

struct TarEntry {
  std::string name;  // '/'-separated, relative; a folder's without its trailing '/'
  TarKind kind = TarKind::File;
  std::uint32_t mode = 0;   // 07777 bits
  std::uint32_t mtime = 0;  // seconds since 1970
  std::uint64_t size = 0;   // a file's bytes
  std::string link;         // a link's text
};

// The header of one entry (a long name or link text first). A file's `size` bytes follow it, then
// tar_padding(size).
void append_tar_header(std::string& out, const TarEntry& entry);
// The zeros that fill a file's last block.
std::size_t tar_padding(std::uint64_t size);
// The two zero blocks that end an archive.
void append_tar_end(std::string& out);

// Reads an archive as it arrives, one whole entry at a time (entries are small: callers stream only
// files below a bound, and refuse a larger header before its bytes arrive).
class TarReader {
 public:
  struct Item {
    TarEntry entry;
    std::string data;
  };
  explicit TarReader(std::uint64_t max_file_size) : max_size_(max_file_size) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole entry, nothing while more bytes are needed, or an error for a damaged archive
  // or a file past the bound. `ended()` once the end blocks were read.
  Result<std::optional<Item>> next();
  bool ended() const { return ended_; }

 private:
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint64_t max_size_;
  bool ended_ = false;
};

}  // namespace pelk::transfer
