/*
 * Keeps file digests in memory in a few hash tables ordered by last use, and gives one back only
 * while the file's size and time still match. Lookups, additions and removals take the one mutex
 * and turn the place into an index, which goes into the table key; the private helpers lock
 * nothing and count on the caller holding it. An entry that is remembered, or found in an older
 * table, goes through insert into the newest one, so a key sits in at most one table at a time.
 */
#include "engine/transfer/digest_memo.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace pelk::transfer {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Anything but 64 lower-case hex digits gives nullopt. Each pair makes one byte, high digit first:
// "a3" becomes 10 << 4 | 3 = 163.
std::optional<std::array<unsigned char, 32>> digest_bytes(std::string_view hex) {
  std::array<unsigned char, 32> out{};
  if (hex.size() != out.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

std::string digest_hex(const std::array<unsigned char, 32>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The table's key: the standard library's string hash of the place index and the path.
std::uint64_t path_key(std::uint32_t place, std::string_view path) {
  // The odd multiplier gives every place index a different product, so one path in two places
  // never shares a key.
  return std::hash<std::string_view>{}(path) ^ (static_cast<std::uint64_t>(place) * 0x9e3779b97f4a7c15ull);
}

// FNV-1a, 32 bits: unrelated to the key's hash.
std::uint32_t path_check(std::string_view path) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::optional<std::uint32_t> DigestMemo::find_place(std::string_view place) const {
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (places_[i] == place) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// Indices stay valid because places_ only grows: entries store them, so removing or reordering a
// name would tie digests to the wrong place.
std::uint32_t DigestMemo::place_index(std::string_view place) {
  if (auto found = find_place(place)) return *found;
  places_.emplace_back(place);
  return static_cast<std::uint32_t>(places_.size() - 1);
}

// The division rounds up, so a capacity of 5 gives generations of 2, and the minimum of 1 keeps
// that size above zero. One generation exists from the start because the other methods use back()
// unchecked.
DigestMemo::DigestMemo(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      generation_size_((capacity_ + kGenerations - 1) / kGenerations) {
  generations_.push_back(std::make_unique<Generation>());
}

std::size_t DigestMemo::entries() const {
  std::size_t total = 0;
  for (const auto& generation : generations_) total += generation->files.size();
  return total;
}

// Stops at the first generation that holds something and always leaves one, so back() stays valid.
void DigestMemo::drop_empty() {
  while (generations_.size() > 1 && generations_.front()->files.empty()) generations_.pop_front();
}

DigestMemo::Entry* DigestMemo::find_entry(std::uint64_t key) {
  Generation& newest = *generations_.back();
  if (auto found = newest.files.find(key); found != newest.files.end()) return &found->second;
  for (std::size_t i = generations_.size() - 1; i-- > 0;) {
    auto found = generations_[i]->files.find(key);
    if (found == generations_[i]->files.end()) continue;
    // Found again: it moves to the newest generation, ahead of what was not used since.
    const Entry entry = found->second;
    // Needs the copy made above, as insert erases the old node; the entry is then looked up again
    // at its new address.
    insert(key, entry);
    return &generations_.back()->files.find(key)->second;
  }
  return nullptr;
}

// A key already in the newest generation is overwritten in place. Otherwise its older entry is
// erased first: a move leaves the total unchanged, so only a new key can push another entry out.
void DigestMemo::insert(std::uint64_t key, const Entry& entry) {
  if (auto found = generations_.back()->files.find(key); found != generations_.back()->files.end()) {
    found->second = entry;
    return;
  }
  bool moved = false;
  for (std::size_t i = 0; i + 1 < generations_.size() && !moved; ++i) {
    moved = generations_[i]->files.erase(key) > 0;
  }
  if (!moved && entries() >= capacity_) {
    // Full: an entry of the oldest generation goes.
    for (auto& generation : generations_) {
      if (generation->files.empty()) continue;
      generation->files.erase(generation->files.begin());
      break;
    }
  }
  drop_empty();
  if (generations_.back()->files.size() >= generation_size_) {
    generations_.push_back(std::make_unique<Generation>());
    if (generations_.size() > kGenerations + 1) {
      // The two oldest become one (the emptied one's blocks go back with it).
      Generation& next = *generations_[1];
      // No key is in both generations, so emplace drops nothing here.
      for (const auto& [old_key, old_entry] : generations_.front()->files) next.files.emplace(old_key, old_entry);
      generations_.pop_front();
    }
  }
  generations_.back()->files.emplace(key, entry);
}

std::optional<std::string> DigestMemo::find(std::string_view place, std::string_view path, std::uint64_t size,
                                            std::uint32_t mtime) {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return std::nullopt;
  const Entry* entry = find_entry(path_key(*index, path));
  if (!entry) return std::nullopt;
  // A matching key is not proof of the same file, since two paths can share one; the place and
  // check must agree too.
  if (entry->place != *index || entry->check != path_check(path) || entry->size != size || entry->mtime != mtime) {
    return std::nullopt;
  }
  return digest_hex(entry->digest);
}

void DigestMemo::remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                          std::string_view digest, std::uint32_t listed_at) {
  const auto bytes = digest_bytes(digest);
  // With a listing begun at 100, a time of 98 is refused and 97 is kept. The sum is taken in 64
  // bits so that a time near the 32-bit limit cannot wrap around and pass.
  if (!bytes || static_cast<std::uint64_t>(mtime) + 2 >= listed_at) return;
  std::lock_guard lock(mutex_);
  const std::uint32_t index = place_index(place);
  insert(path_key(index, path), Entry{size, mtime, path_check(path), index, *bytes});
}

void DigestMemo::forget_file(std::string_view place, std::string_view path) {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return;
  const std::uint64_t key = path_key(*index, path);
  for (auto& generation : generations_) {
    auto found = generation->files.find(key);
    if (found != generation->files.end() && found->second.place == *index) generation->files.erase(found);
  }
  drop_empty();
}

void DigestMemo::forget_tree(std::string_view place) {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return;
  for (auto& generation : generations_) {
    // The name stays in places_, so the indices held by other entries still hold.
    std::erase_if(generation->files, [&](const auto& item) { return item.second.place == *index; });
  }
  drop_empty();
}

std::size_t DigestMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries();
}

DigestMemo& digest_memo() {
  // The memo lives as long as the daemon, so what it holds is what an idle daemon keeps; files
  // past its bound are hashed again on their next copy.
  static DigestMemo memo(kDigestMemoFiles);
  return memo;
}

}  // namespace pelk::transfer
