#include "engine/transfer/digest_memo.h"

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

}  // namespace

std::optional<std::string> DigestMemo::find(std::string_view place, std::string_view path, std::uint64_t size,
                                            std::uint32_t mtime) const {
  std::lock_guard lock(mutex_);
  auto files = places_.find(place);
  if (files == places_.end()) return std::nullopt;
  auto found = files->second.find(path);
  if (found == files->second.end() || found->second.size != size || found->second.mtime != mtime) return std::nullopt;
  return digest_hex(found->second.digest);
}

void DigestMemo::remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                          std::string_view digest, std::uint32_t listed_at) {
  const auto bytes = digest_bytes(digest);
  if (!bytes || static_cast<std::uint64_t>(mtime) + 2 >= listed_at) return;
  std::lock_guard lock(mutex_);
  auto files = places_.find(place);
  // Past its bound the memo starts over: the next copy hashes once more, and memory stays bounded.
  if (count_ >= capacity_ && (files == places_.end() || !files->second.contains(path))) {
    places_.clear();
    pool_.release();
    count_ = 0;
    files = places_.end();
  }
  if (files == places_.end()) files = places_.try_emplace(std::pmr::string(place, &pool_)).first;
  auto [it, added] = files->second.insert_or_assign(std::pmr::string(path, &pool_), Entry{size, mtime, *bytes});
  if (added) ++count_;
}

void DigestMemo::forget(std::string_view place, std::string_view path) {
  std::lock_guard lock(mutex_);
  auto files = places_.find(place);
  if (files == places_.end()) return;
  Files& table = files->second;
  if (auto found = table.find(path); found != table.end()) {
    table.erase(found);
    --count_;
  }
  // Below a folder on either kind of system (a backslash in a host's name only costs a rehash).
  for (const char separator : {'/', '\\'}) {
    std::string below(path);
    if (!below.ends_with(separator)) below += separator;
    auto it = table.lower_bound(std::string_view(below));
    while (it != table.end() && it->first.starts_with(below)) {
      it = table.erase(it);
      --count_;
    }
  }
}

std::size_t DigestMemo::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

DigestMemo& digest_memo() {
  // About 16,000 files (some 3 MB at most): the memo lives as long as the daemon, so what it holds
  // is what an idle daemon keeps; a larger tree is hashed again on its next copy.
  static DigestMemo memo(1u << 14);
  return memo;
}

}  // namespace pelk::transfer
