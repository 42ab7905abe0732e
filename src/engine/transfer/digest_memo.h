// Digests of files a copy hashed or read whole, kept for the life of the process by the file's
// place, size and modification time: a later copy that finds the same file unchanged by size and
// time takes its digest from here for the tree digest instead of reading the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::transfer {

class DigestMemo {
 public:
  explicit DigestMemo(std::size_t capacity) : capacity_(capacity) {}

  // The digest remembered for `path` of `place` when it was seen with this size and time.
  std::optional<std::string> find(std::string_view place, std::string_view path, std::uint64_t size,
                                  std::uint32_t mtime) const;
  // Remembers a digest read from a file listed with `size` and `mtime`, unless that time is less
  // than two seconds before `listed_at` (when the listing began) or later: such a file may still be
  // written within the same second, keeping its time with other bytes.
  void remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                std::string digest, std::uint32_t listed_at);
  // Forgets `path` and everything below it, after a slash or a backslash (a file or folder written
  // or removed).
  void forget(std::string_view place, std::string_view path);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::uint32_t mtime = 0;
    std::string digest;
  };
  static std::string key(std::string_view place, std::string_view path);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // ordered: a folder's entries follow it
};

// The process's own memo (the daemon's, shared by its copies).
DigestMemo& digest_memo();

}  // namespace pelk::transfer
