/*
 * Keeps the keys that running copies have claimed, all behind one mutex. Each key is stored with
 * its claim's id and holder, and listed again under that id, so that release finds a claim's keys
 * without searching the table. The Hold that claim returns gives them back when it is destroyed or
 * assigned over.
 */
#include "engine/transfer/part_claims.h"

namespace pelk::transfer {

PartClaims::Hold& PartClaims::Hold::operator=(Hold&& other) noexcept {
  // The claim held so far is released before the other is taken over; without this test, assigning
  // a Hold to itself would drop its own claim.
  if (this != &other) {
    if (owner_) owner_->release(id_);
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

PartClaims::Hold::~Hold() {
  if (owner_) owner_->release(id_);
}

std::expected<PartClaims::Hold, PartClaims::Taken> PartClaims::claim(const std::vector<std::string>& keys,
                                                                     std::string holder) {
  std::lock_guard lock(mutex_);
  // Every key is checked before one is entered, under the same lock, so a refusal has nothing to
  // undo.
  for (const auto& key : keys) {
    if (auto it = held_.find(key); it != held_.end()) return std::unexpected(Taken{key, it->second.second});
  }
  const std::uint64_t id = next_id_++;
  auto& mine = by_claim_[id];
  for (const auto& key : keys) {
    // The same key twice in one claim is one claim.
    if (held_.emplace(key, std::make_pair(id, holder)).second) mine.push_back(key);
  }
  return Hold(this, id);
}

std::size_t PartClaims::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void PartClaims::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_claim_.find(id);
  if (it == by_claim_.end()) return;
  for (const auto& key : it->second) held_.erase(key);
  by_claim_.erase(it);
}

PartClaims& part_claims() {
  static PartClaims* table = new PartClaims();  // never destroyed: copies may end during exit
  return *table;
}

}  // namespace pelk::transfer
