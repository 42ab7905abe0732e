// Digests of files a copy hashed or read whole, kept for the life of the process by the file's
// place, size and modification time: a later copy that finds the same file unchanged by size and
// time takes its digest from here for the tree digest instead of reading the file again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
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
  // written within the same second, keeping its time with other bytes. Only a SHA-256 digest in
  // lower-case hex is kept (as its 32 bytes).
  void remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                std::string_view digest, std::uint32_t listed_at);
  // Forgets `path` and everything below it, after a slash or a backslash (a file or folder written
  // or removed).
  void forget(std::string_view place, std::string_view path);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::uint32_t mtime = 0;
    std::array<unsigned char, 32> digest{};
  };
  // A place's files by path, ordered: a folder's entries follow it.
  using Files = std::pmr::map<std::pmr::string, Entry, std::less<>>;

  std::size_t capacity_;
  std::size_t count_ = 0;
  mutable std::mutex mutex_;
  // The entries outlive the copies that made them: taken from the general heap they would lie
  // scattered among what those copies freed and keep its pages from going back to the system,
  // so they come from blocks of their own (handed back whole when the memo starts over). Blocks of
  // at most 256 entries' nodes or names waste little at their end (some 200 bytes an entry).
  std::pmr::unsynchronized_pool_resource pool_{
      std::pmr::pool_options{.max_blocks_per_chunk = 256, .largest_required_pool_block = 1024}};
  std::pmr::map<std::pmr::string, Files, std::less<>> places_{&pool_};  // a table per place
};

// The process's own memo (the daemon's, shared by its copies).
DigestMemo& digest_memo();

}  // namespace pelk::transfer
