/*
 * Turns the configured limits into semaphores and hands each admitted run one bundle of permits.
 * ExecLimits::admit keeps what it has taken in local variables until the bundle is built, so an
 * early return gives it back. The per-host map holds weak pointers only: a target's semaphore
 * lives as long as some run or waiter refers to it, and admission_key decides which runs meet at
 * the same one.
 */
#include "engine/admission.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/json/describe.h"

namespace pelk {
namespace {

constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;
// A queue time-out too large to add to the clock waits this long instead: 30 years.
constexpr std::chrono::seconds kFarDeadline{946'080'000};

std::size_t permits(std::uint64_t n) { return static_cast<std::size_t>(std::min(n, kMaxPermits)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left, since a + b could itself wrap: with a = 2, a `b` of the
  // maximum exceeds maximum - 2 and the sum stays at the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Error capacity_exhausted() {
  return Error{ErrorCode::Busy, "exec capacity exhausted; command was not sent",
               "retry later or lower --parallel; inspect exec_concurrency/exec_queue_limit/exec_per_host"};
}

async::Clock::time_point queue_deadline(std::chrono::seconds::rep timeout_secs) {
  auto now = async::Clock::now();
  // The room is measured in whole seconds before anything is added, because adding an oversized
  // time-out first would overflow the clock.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(async::Clock::time_point::max() - now).count();
  if (timeout_secs > room) return now + kFarDeadline;
  return now + std::chrono::seconds(timeout_secs);
}

// The Some("...") wrapping keeps an absent text apart from one that literally reads None, so such
// hosts get different keys.
void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  out += quote_debug(*text);
  out += ')';
}

}  // namespace

ExecPermits::ExecPermits(async::Permit admission, std::shared_ptr<async::Semaphore> host_slots, async::Permit host,
                         async::Permit global)
    : admission_(std::move(admission)),
      host_slots_(std::move(host_slots)),
      host_(std::move(host)),
      global_(std::move(global)) {}

// Releases first because moving member by member would give back the old admission ticket before
// the others. Without the self-check, a self-move would drop the permits it should keep.
ExecPermits& ExecPermits::operator=(ExecPermits&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
    host_slots_ = std::move(other.host_slots_);
    host_ = std::move(other.host_);
    global_ = std::move(other.global_);
  }
  return *this;
}

void ExecPermits::release() {
  global_.release();
  host_.release();
  // Dropped after the host permit is back, since this may be the last reference to the semaphore.
  host_slots_.reset();
  admission_.release();
}

// With exec_concurrency 4 and exec_queue_limit 16 there are 4 running slots and 20 tickets. The
// time-out is clamped before the signed cast; a larger value could turn negative and put the
// deadline in the past.
ExecLimits::ExecLimits(std::uint64_t exec_concurrency, std::uint64_t exec_queue_limit, std::uint64_t exec_per_host,
                       std::uint64_t exec_queue_timeout_secs)
    : per_host_(std::min(exec_per_host, kMaxPermits)),
      exec_slots_(permits(exec_concurrency)),
      admission_slots_(permits(saturating_add(exec_concurrency, exec_queue_limit))),
      queue_timeout_secs_(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(exec_queue_timeout_secs, std::numeric_limits<std::chrono::seconds::rep>::max()))) {}

std::shared_ptr<async::Semaphore> ExecLimits::host_semaphore(const std::string& key) {
  std::lock_guard lock(host_mutex_);
  // Sweeping on each lookup keeps the map from growing with every target ever used.
  std::erase_if(host_slots_, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = host_slots_.find(key); it != host_slots_.end()) {
    // ExecPermits drops its reference without taking host_mutex_, so the semaphore can die between
    // the sweep and this line; a new one then replaces the dead entry.
    if (auto alive = it->second.lock()) return alive;
  }
  auto made = std::make_shared<async::Semaphore>(static_cast<std::size_t>(per_host_));
  host_slots_[key] = made;
  return made;
}

// The key is taken by value because admit_exec passes a temporary that is gone before the
// coroutine body runs.
asio::awaitable<Result<ExecPermits>> ExecLimits::admit(std::string key) {
  async::Permit admission = admission_slots_.try_acquire();
  if (!admission) co_return fail(capacity_exhausted());
  std::shared_ptr<async::Semaphore> host_slots = host_semaphore(key);
  // One deadline covers both waits: with a 30-second time-out, a run that waits 20 seconds for its
  // target has 10 left for the global permit.
  auto deadline = queue_deadline(queue_timeout_secs_);
  // The target's turn first: a run waiting for a busy target holds no global permit, so it
  // does not keep runs to other targets from starting.
  async::Acquisition host = co_await host_slots->acquire(1, deadline);
  if (!host) co_return fail(capacity_exhausted());
  async::Acquisition global = co_await exec_slots_.acquire(1, deadline);
  if (!global) co_return fail(capacity_exhausted());
  co_return ExecPermits(std::move(admission), std::move(host_slots), std::move(host.permit),
                        std::move(global.permit));
}

std::uint64_t ExecLimits::free_exec_slots() const { return exec_slots_.available(); }
std::uint64_t ExecLimits::free_admission_slots() const { return admission_slots_.available(); }

std::size_t ExecLimits::host_slot_count() const {
  std::lock_guard lock(host_mutex_);
  return host_slots_.size();
}

std::string admission_key(const Host& host) {
  std::string key = fmt::format("{}@{}:{}:", host.user, host.host, host.port);
  write_optional_text(key, host.jump);
  key += ':';
  write_optional_text(key, host.proxy_command);
  return key;
}

}  // namespace pelk
