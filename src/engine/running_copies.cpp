/*
 * Keeps a locked map of running copies, where each row lives as long as the movable entry returned
 * for it. Moving an entry empties its source, so only the last holder removes the row.
 */
#include "engine/running_copies.h"

#include <algorithm>

namespace pelk {

RunningCopies::Entry::Entry(Entry&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

RunningCopies::Entry& RunningCopies::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // Drops the row held so far; overwriting the id first would leave it listed.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RunningCopies::Entry::~Entry() { release(); }

void RunningCopies::Entry::release() {
  // Takes the registry's mutex, so no entry may be released while that is held.
  if (owner_) owner_->remove(id_);
  owner_ = nullptr;
}

RunningCopies::Entry RunningCopies::add(std::string description, Clock::time_point started) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  running_.emplace(id, std::make_pair(std::move(description), started));
  return Entry(this, id);
}

std::vector<RunningCopyRow> RunningCopies::rows(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::vector<RunningCopyRow> out;
  out.reserve(running_.size());
  for (const auto& [id, copy] : running_) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - copy.second).count();
    // A start later than `now` counts as 0: -3 cast to unsigned would become huge.
    out.push_back(RunningCopyRow{copy.first, static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0))});
  }
  return out;
}

void RunningCopies::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

}  // namespace pelk
