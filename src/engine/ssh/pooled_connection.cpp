/*
 * Answers the questions the pool and the channel opener ask about one connection: whether it may
 * be handed out, how long it has been idle, how old it is and how long its chain is. Last use has
 * its own mutex, while the chain is walked under each link's `next_lock`.
 */
#include "engine/ssh/pooled_connection.h"

#include <fmt/format.h>

#include "engine/ssh/connection.h"

namespace pelk {

bool PooledConnection::closed() const { return !handle || handle->closed(); }

bool PooledConnection::usable() const { return !retired.load() && !closed(); }

void touch_connection_last_used(PooledConnection& conn) {
  auto now = PoolClock::now();
  std::lock_guard lock(conn.last_used_mutex);
  conn.last_used = now;
}

// A touch can land after the caller read `now`, so the difference is clamped instead of going
// negative.
PoolClock::duration connection_idle_time(const PooledConnection& conn, PoolClock::time_point now) {
  std::lock_guard lock(conn.last_used_mutex);
  return now > conn.last_used ? now - conn.last_used : PoolClock::duration::zero();
}

std::uint64_t connection_age_secs(const PooledConnection& conn, PoolClock::time_point now) {
  if (now <= conn.created) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - conn.created).count());
}

// Never waits, so the count can fall short: with three links and the second one's lock busy, it
// gives 2.
std::uint64_t count_chained_connections(const PooledConnection& conn) {
  std::uint64_t count = 1;
  const PooledConnection* at = &conn;
  PooledConnectionPtr hold;  // keeps the link we stand on alive once its lock is let go
  for (;;) {
    auto guard = at->next_lock.try_lock();
    if (!guard || !at->next) break;
    hold = at->next;
    guard.release();
    ++count;
    at = hold.get();
  }
  return count;
}

std::optional<std::string> host_key_notice(PooledConnection& conn) {
  if (!conn.host_key_outcome) return std::nullopt;
  const auto& outcome = *conn.host_key_outcome;
  if (outcome.kind != HostKeyOutcome::Kind::TrustedOnFirstUse) return std::nullopt;
  // The exchange comes after the other checks and is atomic, so of two concurrent callers exactly
  // one gets the notice.
  if (conn.host_key_notice_taken.exchange(true)) return std::nullopt;
  if (outcome.saved) return fmt::format("new host key for {} trusted on first use: {}", conn.alias, outcome.fingerprint);
  return fmt::format("new host key for {} accepted for this connection but NOT saved (known_hosts not writable): {}",
                     conn.alias, outcome.fingerprint);
}

}  // namespace pelk
