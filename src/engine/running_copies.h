// The copies an engine runs now, for `daemon_status`: a copy's request holds an entry from the moment
// it starts until it ends, however it ends (done, failed, cancelled, its client gone), so the user a
// second copy was refused for can see the copy it waits on and how long that one has run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/file_records.h"

namespace pelk {

class RunningCopies {
 public:
  using Clock = std::chrono::steady_clock;

  // Lists its copy until it goes. The registry outlives its entries (the engine owns it and every
  // request holds the engine).
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    friend class RunningCopies;
    Entry(RunningCopies* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void release();
    RunningCopies* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Entry add(std::string description, Clock::time_point started = Clock::now());
  // In the order they were added, each with the whole seconds it has run by `now`.
  std::vector<RunningCopyRow> rows(Clock::time_point now = Clock::now()) const;

 private:
  void remove(std::uint64_t id);

  // A plain lock, held only to read or change the map, never across a wait.
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::pair<std::string, Clock::time_point>> running_;
};

}  // namespace pelk
