// Files a copy wrote from a source changed just before its listing, noted in the data folder so
// that the next copy compares them by content, whichever process runs it (the daemon, one started
// since, or a command under --no-daemon). Such a source may change again within that second after
// it was read, keeping its size and time, and the written file keeps the source's time: size and
// time cannot tell, only the content can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "platform/file_lock.h"
#include "store/data_dir.h"

namespace pelk::transfer {

// At most this many files are noted; past it those noted first are forgotten, and each is then
// compared by size and time alone, as rsync compares it. Some 3.7 MB of note at most.
inline constexpr std::size_t kRecentCopiesMax = 1u << 16;

// One noted file: 16 hex digits of the SHA-256 of its place and path (the note keeps no paths, so
// its entries have one size), and the size and time it was written with.
struct RecentCopy {
  std::string key;
  std::uint64_t size = 0;
  std::uint32_t mtime = 0;
  bool operator==(const RecentCopy&) const = default;
};

// The key of the file at `path` of `place` (memo_place).
std::string recent_copy_key(std::string_view place, std::string_view path);

// The note's text: "[]", or "[", one entry a line ("[\"KEY\",SIZE,MTIME]", oldest first, joined
// by ","), "]".
std::string format_recent_copies(const std::vector<RecentCopy>& copies);
// The entries of such a text, in any layout; none when it is not a list of them (an empty text
// included: what is written always holds a list).
std::optional<std::vector<RecentCopy>> parse_recent_copies(std::string_view text);

// What one copy found in the note when it began, and the changes it makes, written back with
// save(). Safe from several tasks of the copy at once.
class RecentCopies {
 public:
  explicit RecentCopies(DataDir home, FileLockTiming lock_timing = {});

  // Reads the note (blocking). A note that is there but cannot be read or is no list of entries
  // leaves every file to be compared by content (what it noted is not known), and `damage` names it.
  void load();
  const std::optional<Error>& damage() const { return damage_; }

  // Whether the file was noted with this size and time (true for every file while the note is damaged).
  bool is_marked(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime) const;
  // Notes that the file is written (or about to be) with this size and time from a source changed
  // just before its listing.
  void mark(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime);
  // The file was written from a settled source, or found equal to its source once that was
  // settled: the note of it goes.
  void unmark(std::string_view place, std::string_view path);

  // Writes the changes made since the last save into the note as it stands now, under the note's
  // lock, so that two copies at once each keep what the other noted (blocking). Writes nothing when
  // nothing changed, nor into a note it cannot read (left as it is, named in the error).
  Result<void> save();

 private:
  DataDir home_;
  FileLockTiming lock_timing_;
  mutable std::mutex mutex_;
  std::optional<Error> damage_;
  // What was noted of a file, found by its key's 64 bits (its 16 hex digits as a number).
  struct Noted {
    std::uint64_t size = 0;
    std::uint32_t mtime = 0;
    bool operator==(const Noted&) const = default;
  };
  // What the note held when loaded, as changed by this copy since.
  std::unordered_map<std::uint64_t, Noted> marks_;
  // Changes not yet saved, in the order they were made: an entry to add (or renew), or a key to
  // drop.
  struct Change {
    std::uint64_t key = 0;
    Noted noted;
    bool drop = false;
  };
  std::vector<Change> pending_;
};

}  // namespace pelk::transfer
