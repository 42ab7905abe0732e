// Digests of files a copy hashed or read whole, kept for the life of the process by the file's
// place, size and modification time: a later copy that finds the same file unchanged by size and
// time takes its digest from here for the tree digest instead of reading the file again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelk::transfer {

class DigestMemo {
 public:
  // At most `capacity` files: past it the memo forgets those least recently remembered or found.
  explicit DigestMemo(std::size_t capacity);

  // The digest remembered for `path` of `place` when it was seen with this size and time.
  std::optional<std::string> find(std::string_view place, std::string_view path, std::uint64_t size,
                                  std::uint32_t mtime);
  // Remembers a digest read from a file listed with `size` and `mtime`, unless that time is less
  // than two seconds before `listed_at` (when the listing began) or later: such a file may still be
  // written within the same second, keeping its time with other bytes. Only a SHA-256 digest in
  // lower-case hex is kept (as its 32 bytes).
  void remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                std::string_view digest, std::uint32_t listed_at);
  // Forgets the file at `path` (written or removed) and its digest.
  void forget_file(std::string_view place, std::string_view path);
  // Forgets a folder and everything below it. The memo keeps no paths, only their hashes, so it
  // forgets the digest of every file of that place: a folder removed by a copy is rare, a rehash
  // costs little.
  void forget_tree(std::string_view place);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::uint32_t mtime = 0;
    // A second hash of the place and path, of another kind than the table's key: two paths whose
    // keys collide would also need the same check, size and time to be taken for each other.
    std::uint32_t check = 0;
    std::uint32_t place = 0;  // index in places_
    std::array<unsigned char, 32> digest{};
  };
  std::uint32_t place_index(std::string_view place);
  std::optional<std::uint32_t> find_place(std::string_view place) const;

  // A file is found by a hash of its place and path rather than by the path itself: some 80 bytes
  // an entry instead of 200, so that trees of tens of thousands of files fit in the few MB an idle
  // daemon may keep. The entries outlive the copies that made them: taken from the general heap
  // they would lie scattered among what those copies freed and keep its pages from going back to
  // the system, so each generation's come from blocks of its own, handed back whole with it.
  struct Generation {
    std::pmr::unsynchronized_pool_resource pool{
        std::pmr::pool_options{.max_blocks_per_chunk = 512, .largest_required_pool_block = 1024}};
    std::pmr::unordered_map<std::uint64_t, Entry> files{&pool};
  };
  // Where a file's entry is, in the newest generation (moved there when found in an older one).
  Entry* find_entry(std::uint64_t key);
  void insert(std::uint64_t key, const Entry& entry);
  std::size_t entries() const;
  // Gives back the blocks of older generations left empty.
  void drop_empty();

  // Generations of entries by when they were last used (remembered or found), oldest first. The
  // newest takes each entry used; once it holds a kGenerations-th of the capacity a new one
  // begins, and past kGenerations + 1 of them the two oldest become one. A full memo gives up an
  // entry of the oldest: the files forgotten are among those least recently used, so trees copied
  // in turn keep their digests as long as together they fit, also right after other copies pushed
  // them out once.
  static constexpr std::size_t kGenerations = 4;
  std::size_t capacity_;
  std::size_t generation_size_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Generation>> generations_;
  std::vector<std::string> places_;
};

// The process's own memo (the daemon's, shared by its copies).
// The files the daemon's memo keeps: a tree of 30,000 files copied both ways, or two such trees
// taking turns one way, with room to spare; some 6 MB at most.
inline constexpr std::size_t kDigestMemoFiles = 1u << 16;
DigestMemo& digest_memo();

}  // namespace pelk::transfer
