// The partial files the copies of this process are writing, so that two copies never write the same
// one at once: a copy claims every partial file it is about to write before it writes anything, and
// a copy that needs one another copy holds is refused, naming that copy. The daemon runs every copy
// of its data folder, so its table sees them all; a copy run by another process (another daemon, a
// copy without the daemon) is not seen.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelk::transfer {

class PartClaims {
 public:
  // Keeps its claims until it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class PartClaims;
    Hold(PartClaims* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    PartClaims* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Who holds a key another copy asked for.
  struct Taken {
    std::string key;
    std::string holder;
  };

  // All of `keys` for `holder` (a text naming the copy), or none of them when another copy holds one.
  std::expected<Hold, Taken> claim(const std::vector<std::string>& keys, std::string holder);
  // Keys held now (for tests).
  std::size_t size() const;

 private:
  void release(std::uint64_t id);

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::pair<std::uint64_t, std::string>> held_;  // key -> claim id, holder
  std::map<std::uint64_t, std::vector<std::string>> by_claim_;
};

// The process's own table (the daemon's, shared by its copies).
PartClaims& part_claims();

}  // namespace pelk::transfer
