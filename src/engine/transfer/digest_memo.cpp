#include "engine/transfer/digest_memo.h"

namespace pelk::transfer {

std::string DigestMemo::key(std::string_view place, std::string_view path) {
  // A NUL byte is in neither a host's name nor a path, so no two places share a key.
  std::string out;
  out.reserve(place.size() + 1 + path.size());
  out += place;
  out += '\0';
  out += path;
  return out;
}

std::optional<std::string> DigestMemo::find(std::string_view place, std::string_view path, std::uint64_t size,
                                            std::uint32_t mtime) const {
  const std::string wanted = key(place, path);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(wanted);
  if (found == entries_.end() || found->second.size != size || found->second.mtime != mtime) return std::nullopt;
  return found->second.digest;
}

void DigestMemo::remember(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime,
                          std::string digest, std::uint32_t listed_at) {
  if (digest.empty() || static_cast<std::uint64_t>(mtime) + 2 >= listed_at) return;
  std::string wanted = key(place, path);
  std::lock_guard lock(mutex_);
  // Past its bound the memo starts over: the next copy hashes once more, and memory stays bounded.
  if (entries_.size() >= capacity_ && !entries_.contains(wanted)) entries_.clear();
  entries_.insert_or_assign(std::move(wanted), Entry{size, mtime, std::move(digest)});
}

void DigestMemo::forget(std::string_view place, std::string_view path) {
  const std::string exact = key(place, path);
  std::lock_guard lock(mutex_);
  entries_.erase(exact);
  // Below a folder on either kind of system (a backslash in a host's name only costs a rehash).
  for (const char separator : {'/', '\\'}) {
    std::string below = exact;
    if (!below.ends_with(separator)) below += separator;
    auto it = entries_.lower_bound(below);
    while (it != entries_.end() && it->first.starts_with(below)) it = entries_.erase(it);
  }
}

std::size_t DigestMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

DigestMemo& digest_memo() {
  // About 16,000 files (some 4 MB at most): the memo lives as long as the daemon, so what it holds
  // is what an idle daemon keeps; a larger tree is hashed again on its next copy.
  static DigestMemo memo(1u << 14);
  return memo;
}

}  // namespace pelk::transfer
