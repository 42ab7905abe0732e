// Exec admission limits: every remote command an exec request runs first takes three permits,
// one engine-wide admission ticket without waiting (running plus queued runs), then within the
// queue time-out one permit of its target's semaphore and one of the engine-wide running
// limit, always in that order. A run that cannot get them is refused with BUSY before anything
// is sent. A wait that is abandoned (time-out, cancelled request) gives back what it took.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/semaphore.h"
#include "core/error.h"
#include "store/host.h"

namespace pelk {

// What an admitted run holds until its result is built. Letting it go returns the permits:
// the global one first, then the per-host one, then the admission ticket.
class ExecPermits {
 public:
  ExecPermits() = default;
  ExecPermits(async::Permit admission, std::shared_ptr<async::Semaphore> host_slots, async::Permit host,
              async::Permit global);
  ExecPermits(ExecPermits&&) noexcept = default;
  ExecPermits& operator=(ExecPermits&& other) noexcept;
  ~ExecPermits() { release(); }

  void release();
  explicit operator bool() const { return static_cast<bool>(admission_); }

 private:
  // Declared in the reverse of the release order, so destruction order matches release().
  async::Permit admission_;
  std::shared_ptr<async::Semaphore> host_slots_;  // keeps the target's map entry alive
  async::Permit host_;
  async::Permit global_;
};

class ExecLimits {
 public:
  // The four config.toml values. Permit counts are capped at 2^61 - 1 (a semaphore's
  // capacity); the running-plus-queued sum saturates.
  ExecLimits(std::uint64_t exec_concurrency, std::uint64_t exec_queue_limit, std::uint64_t exec_per_host,
             std::uint64_t exec_queue_timeout_secs);
  ExecLimits(const ExecLimits&) = delete;
  ExecLimits& operator=(const ExecLimits&) = delete;

  // The only way to get permits. BUSY "exec capacity exhausted; command was not sent" when no
  // admission ticket is free (at once) or the waits outlast the queue time-out.
  asio::awaitable<Result<ExecPermits>> admit(std::string key);

  std::uint64_t free_exec_slots() const;
  std::uint64_t free_admission_slots() const;
  // Entries of the per-host map, dead ones included until the next admission removes them.
  std::size_t host_slot_count() const;

 private:
  std::shared_ptr<async::Semaphore> host_semaphore(const std::string& key);

  mutable std::mutex host_mutex_;
  std::map<std::string, std::weak_ptr<async::Semaphore>> host_slots_;
  std::uint64_t per_host_;
  async::Semaphore exec_slots_;
  async::Semaphore admission_slots_;
  std::chrono::seconds::rep queue_timeout_secs_;
};

// "{user}@{host}:{port}:{jump}:{proxy_command}", the optional texts as None or Some("...").
// Two hosts share a per-host limit exactly when these five agree; the alias plays no part.
std::string admission_key(const Host& host);

inline asio::awaitable<Result<ExecPermits>> admit_exec(ExecLimits& limits, const Host& host) {
  return limits.admit(admission_key(host));
}

}  // namespace pelk
