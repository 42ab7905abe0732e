// The bytes of request lines the daemon holds while it reads them, across all connections. One
// line may be large (a file write), but many large lines at once would take the daemon's memory
// without bound: a line that would pass the budget is refused as BUSY, never waited for (lines
// waiting on each other's room would never finish).
#pragma once

#include <atomic>
#include <cstdint>

namespace pelk {

inline constexpr std::uint64_t kRequestLinesBudget = 536870912;  // 512 MiB: two lines of the largest size

class LineBudget {
 public:
  explicit LineBudget(std::uint64_t cap = kRequestLinesBudget) : cap_(cap) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Room for `bytes` more, or false (nothing taken) when that would pass the cap.
  bool try_take(std::uint64_t bytes) {
    std::uint64_t used = used_.load();
    do {
      if (bytes > cap_ || used > cap_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes); }
  std::uint64_t cap() const { return cap_; }
  std::uint64_t used() const { return used_.load(); }
  void set_cap(std::uint64_t cap) { cap_ = cap; }  // before serving starts (tests)

 private:
  std::uint64_t cap_;
  std::atomic<std::uint64_t> used_{0};
};

// What one line has taken; given back when the line is done with.
class LineBudgetHold {
 public:
  explicit LineBudgetHold(LineBudget& budget) : budget_(&budget) {}
  ~LineBudgetHold() { release(); }
  LineBudgetHold(const LineBudgetHold&) = delete;
  LineBudgetHold& operator=(const LineBudgetHold&) = delete;

  bool grow(std::uint64_t bytes) {
    if (!budget_->try_take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  void release() {
    budget_->give_back(held_);
    held_ = 0;
  }

 private:
  LineBudget* budget_;
  std::uint64_t held_ = 0;
};

}  // namespace pelk
