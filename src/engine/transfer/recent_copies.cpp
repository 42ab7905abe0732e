#include "engine/transfer/recent_copies.h"

#include <sodium.h>

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_bounds.h"
#include "engine/files/file_helpers.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/unicode_text.h"

namespace pelk::transfer {
namespace {

constexpr std::string_view kLockName = "copies.recent.lock";
constexpr std::string_view kNoteHint =
    "delete that file once no copy runs: the files it noted are then compared by size and time alone";
constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kKeyDigits = 16;

// One entry of the note, its key as the number its 16 hex digits spell.
struct Entry {
  std::uint64_t key = 0;
  std::uint64_t size = 0;
  std::uint32_t mtime = 0;
};

// The first 64 bits of the SHA-256 of place, a NUL and path: what recent_copy_key spells in hex.
std::uint64_t key_of(std::string_view place, std::string_view path) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(place.data()), place.size());
  const unsigned char nul = 0;
  crypto_hash_sha256_update(&state, &nul, 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(path.data()), path.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return key;
}

void append_key(std::string& out, std::uint64_t key) {
  char digits[kKeyDigits];
  for (std::size_t i = kKeyDigits; i-- > 0; key >>= 4) digits[i] = kHex[key & 0xf];
  out.append(digits, kKeyDigits);
}

std::optional<std::uint64_t> key_from_text(std::string_view text) {
  if (text.size() != kKeyDigits) return std::nullopt;
  std::uint64_t key = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::nullopt;
    key = key << 4 | static_cast<std::uint64_t>(digit);
  }
  return key;
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// "[\"KEY\",SIZE,MTIME]" with the key's digits written by `key`.
template <class Key>
void append_entry(std::string& out, Key&& key, std::uint64_t size, std::uint32_t mtime) {
  out += "[\"";
  key(out);
  out += "\",";
  append_number(out, size);
  out += ',';
  append_number(out, mtime);
  out += ']';
}

// The note's layout around its entries, each appended by `entry(out, i)`.
template <class EntryAt>
std::string format_list(std::size_t count, EntryAt&& entry) {
  if (count == 0) return "[]";
  std::string out;
  out.reserve(count * 40 + 8);
  out += "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",\n";
    entry(out, i);
  }
  out += "\n]\n";
  return out;
}

// The entries of a note written as format_recent_copies writes it, or in any other spacing;
// nothing when the text holds anything else (what the full parser then judges). A note of
// 65,536 entries is read some times faster so than as a JSON document.
class NoteScanner {
 public:
  explicit NoteScanner(std::string_view text) : text_(text) {}

  std::optional<std::vector<Entry>> entries() {
    if (!take('[')) return std::nullopt;
    std::vector<Entry> out;
    out.reserve(text_.size() / 40 + 1);
    if (!take(']')) {
      do {
        Entry entry;
        if (!take('[') || !take('"')) return std::nullopt;
        const auto key = key_from_text(text_.substr(at_, std::min(kKeyDigits, text_.size() - at_)));
        if (!key) return std::nullopt;
        at_ += kKeyDigits;
        if (at_ >= text_.size() || text_[at_++] != '"' || !take(',')) return std::nullopt;
        const auto size = number();
        if (!size || !take(',')) return std::nullopt;
        const auto mtime = number();
        if (!mtime || *mtime > std::numeric_limits<std::uint32_t>::max() || !take(']')) return std::nullopt;
        out.push_back(Entry{*key, *size, static_cast<std::uint32_t>(*mtime)});
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A plain whole number that fits 64 bits; a sign, a leading zero, a fraction or an exponent is
  // left to the full parser.
  std::optional<std::uint64_t> number() {
    skip_space();
    const char* first = text_.data() + at_;
    const char* last = text_.data() + text_.size();
    if (first == last || *first < '0' || *first > '9') return std::nullopt;
    if (*first == '0' && last - first > 1 && first[1] >= '0' && first[1] <= '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{}) return std::nullopt;
    if (end != last && (*end == '.' || *end == 'e' || *end == 'E')) return std::nullopt;
    at_ += static_cast<std::size_t>(end - first);
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The entries of a note in any layout JSON allows; none when it is not a list of them.
std::optional<std::vector<Entry>> parse_entries(std::string_view text) {
  if (auto scanned = NoteScanner(text).entries()) return scanned;
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<Entry> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[1].is_number_unsigned() ||
        !item[2].is_number_unsigned()) {
      return std::nullopt;
    }
    const auto key = key_from_text(item[0].get_ref<const std::string&>());
    const auto mtime = item[2].get<std::uint64_t>();
    if (!key || mtime > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out.push_back(Entry{*key, item[1].get<std::uint64_t>(), static_cast<std::uint32_t>(mtime)});
  }
  return out;
}

Error damaged_note(const DataDir& home) {
  return Error{ErrorCode::Io,
               fmt::format("{} is not a list of files copied just after they changed",
                           path_utf8(home.recent_copies_path())),
               std::string(kNoteHint)};
}

// The note as it stands: no file is an empty note; one that cannot be read or parsed is an error
// naming it.
Result<std::vector<Entry>> read_note(const DataDir& home) {
  const auto path = home.recent_copies_path();
  auto text = read_file_if_exists(path, kRecentCopiesBound);
  if (!text) return fail(error_with_hint(naming_file(text.error(), path), std::string(kNoteHint)));
  if (!*text) return std::vector<Entry>{};
  auto entries = parse_entries(**text);
  if (!entries) return fail(damaged_note(home));
  return std::move(*entries);
}

}  // namespace

std::string recent_copy_key(std::string_view place, std::string_view path) {
  std::string key;
  append_key(key, key_of(place, path));
  return key;
}

std::string format_recent_copies(const std::vector<RecentCopy>& copies) {
  return format_list(copies.size(), [&](std::string& out, std::size_t i) {
    append_entry(out, [&](std::string& to) { to += copies[i].key; }, copies[i].size, copies[i].mtime);
  });
}

std::optional<std::vector<RecentCopy>> parse_recent_copies(std::string_view text) {
  auto entries = parse_entries(text);
  if (!entries) return std::nullopt;
  std::vector<RecentCopy> out;
  out.reserve(entries->size());
  for (const Entry& entry : *entries) {
    std::string key;
    append_key(key, entry.key);
    out.push_back(RecentCopy{std::move(key), entry.size, entry.mtime});
  }
  return out;
}

RecentCopies::RecentCopies(DataDir home, FileLockTiming lock_timing)
    : home_(std::move(home)), lock_timing_(lock_timing) {}

void RecentCopies::load() {
  auto note = read_note(home_);
  std::lock_guard lock(mutex_);
  marks_.clear();
  pending_.clear();
  damage_.reset();
  if (!note) {
    damage_ = std::move(note.error());
    return;
  }
  marks_.reserve(note->size());
  for (const Entry& entry : *note) marks_.insert_or_assign(entry.key, Noted{entry.size, entry.mtime});
}

bool RecentCopies::is_marked(std::string_view place, std::string_view path, std::uint64_t size,
                             std::uint32_t mtime) const {
  std::lock_guard lock(mutex_);
  if (damage_) return true;
  if (marks_.empty()) return false;
  auto found = marks_.find(key_of(place, path));
  return found != marks_.end() && found->second == Noted{size, mtime};
}

void RecentCopies::mark(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime) {
  const std::uint64_t key = key_of(place, path);
  const Noted noted{size, mtime};
  std::lock_guard lock(mutex_);
  auto [found, added] = marks_.try_emplace(key, noted);
  if (!added) {
    if (found->second == noted) return;
    found->second = noted;
  }
  pending_.push_back(Change{key, noted, false});
}

void RecentCopies::unmark(std::string_view place, std::string_view path) {
  const std::uint64_t key = key_of(place, path);
  std::lock_guard lock(mutex_);
  // Only what is noted has anything to drop: a copy that changes nothing writes nothing.
  if (marks_.erase(key) == 0) return;
  pending_.push_back(Change{key, {}, true});
}

Result<void> RecentCopies::save() {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    changes = std::move(pending_);
    pending_.clear();
    // A damaged note is left as the user finds it; until it is dealt with every copy compares by
    // content what size and time leave alone, so nothing it would note is missed.
    if (changes.empty() || damage_) return {};
  }
  auto held = acquire_file_lock(home_.lock_path(kLockName), lock_timing_);
  if (!held) return fail(held.error());
  // What other copies noted since this one read the note stays: only this copy's changes are made.
  auto note = read_note(home_);
  if (!note) return fail(note.error());
  std::vector<Entry>& entries = *note;
  std::vector<bool> gone(entries.size(), false);
  std::unordered_map<std::uint64_t, std::size_t> at;
  at.reserve(entries.size() + changes.size());
  const auto drop_earlier = [&](std::uint64_t key) {
    if (auto old = at.find(key); old != at.end()) {
      gone[old->second] = true;
      at.erase(old);
    }
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    drop_earlier(entries[i].key);
    at.emplace(entries[i].key, i);
  }
  entries.reserve(entries.size() + changes.size());
  for (const Change& change : changes) {
    drop_earlier(change.key);
    if (change.drop) continue;
    at.emplace(change.key, entries.size());
    entries.push_back(Entry{change.key, change.noted.size, change.noted.mtime});
    gone.push_back(false);
  }
  std::vector<const Entry*> kept;
  kept.reserve(at.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!gone[i]) kept.push_back(&entries[i]);
  }
  // Past the bound the oldest go first.
  const std::size_t skipped = kept.size() > kRecentCopiesMax ? kept.size() - kRecentCopiesMax : 0;
  const std::string text = format_list(kept.size() - skipped, [&](std::string& out, std::size_t i) {
    const Entry& entry = *kept[skipped + i];
    append_entry(out, [&](std::string& to) { append_key(to, entry.key); }, entry.size, entry.mtime);
  });
  return write_file_atomically(home_.recent_copies_path(), text);
}

}  // namespace pelk::transfer
