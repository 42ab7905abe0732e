#include "engine/transfer/digest_memo.h"

#include <functional>

namespace pelk::transfer {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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

std::uint32_t DigestMemo::place_index(std::string_view place) {
  if (auto found = find_place(place)) return *found;
  places_.emplace_back(place);
  return static_cast<std::uint32_t>(places_.size() - 1);
}

std::optional<std::string> DigestMemo::find(std::string_view place, std::string_view path, std::uint64_t size,
                                            std::uint32_t mtime) const {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return std::nullopt;
  auto found = files_.find(path_key(*index, path));
  if (found == files_.end()) return std::nullopt;
  const Entry& entry = found->second;
  if (entry.place != *index || entry.check != path_check(path) || entry.size != size || entry.mtime != mtime) {
    return std::nullopt;
  }
  return digest_hex(entry.digest);
}

void DigestMemo::remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                          std::string_view digest, std::uint32_t listed_at) {
  const auto bytes = digest_bytes(digest);
  if (!bytes || static_cast<std::uint64_t>(mtime) + 2 >= listed_at) return;
  std::lock_guard lock(mutex_);
  const std::uint32_t index = place_index(place);
  const std::uint64_t key = path_key(index, path);
  // Past its bound the memo starts over: the next copy hashes once more, and memory stays bounded.
  if (files_.size() >= capacity_ && !files_.contains(key)) {
    files_ = std::pmr::unordered_map<std::uint64_t, Entry>(&pool_);
    pool_.release();
  }
  files_.insert_or_assign(key, Entry{size, mtime, path_check(path), index, *bytes});
}

void DigestMemo::mark_recent(std::string_view place, std::string_view path, std::uint64_t size,
                             std::uint32_t mtime) {
  std::lock_guard lock(mutex_);
  const std::uint32_t index = place_index(place);
  const std::uint64_t key = path_key(index, path);
  // Past its bound the table starts over: the marks are a guard against a change within one second
  // of a file's listing, which the memory an idle daemon keeps must not grow with.
  if (recent_.size() >= capacity_ && !recent_.contains(key)) {
    recent_ = std::pmr::unordered_map<std::uint64_t, Recent>(&recent_pool_);
    recent_pool_.release();
  }
  recent_.insert_or_assign(key, Recent{size, mtime, path_check(path), index});
}

bool DigestMemo::is_recent(std::string_view place, std::string_view path, std::uint64_t size,
                           std::uint32_t mtime) const {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return false;
  auto found = recent_.find(path_key(*index, path));
  if (found == recent_.end()) return false;
  const Recent& entry = found->second;
  return entry.place == *index && entry.check == path_check(path) && entry.size == size && entry.mtime == mtime;
}

void DigestMemo::settle_recent(std::string_view place, std::string_view path) {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return;
  auto found = recent_.find(path_key(*index, path));
  if (found != recent_.end() && found->second.place == *index) recent_.erase(found);
}

void DigestMemo::forget_file(std::string_view place, std::string_view path) {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return;
  const std::uint64_t key = path_key(*index, path);
  auto found = files_.find(key);
  if (found != files_.end() && found->second.place == *index) files_.erase(found);
  auto marked = recent_.find(key);
  if (marked != recent_.end() && marked->second.place == *index) recent_.erase(marked);
}

void DigestMemo::forget_tree(std::string_view place) {
  std::lock_guard lock(mutex_);
  const auto index = find_place(place);
  if (!index) return;
  // Marks stay: one left for a removed file costs at most one comparison of content.
  std::erase_if(files_, [&](const auto& item) { return item.second.place == *index; });
}

std::size_t DigestMemo::size() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

DigestMemo& digest_memo() {
  // About 32,000 files (some 3 MB at most): the memo lives as long as the daemon, so what it holds
  // is what an idle daemon keeps; a larger tree is hashed again on its next copy.
  static DigestMemo memo(1u << 15);
  return memo;
}

}  // namespace pelk::transfer
