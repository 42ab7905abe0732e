// What the daemon's tasks share: the token, the data folder, the engine, the idle accounting and
// the connection capacity, plus the periods and limits (small in tests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/semaphore.h"
#include "core/async/watched.h"
#include "engine/daemon/line_budget.h"
#include "engine/engine.h"
#include "store/data_dir.h"

namespace pelk {

inline constexpr std::size_t kDaemonRequestCapacity = 256;

struct DaemonTiming {
  std::chrono::milliseconds read_limit{15000};       // a request line must arrive within this
  std::chrono::milliseconds busy_write_limit{100};   // the capacity refusal's write
  std::chrono::milliseconds stop_grace{200};         // after the shutdown signal, before the files go
  std::chrono::milliseconds accept_backoff{100};     // after a failed accept
  std::chrono::milliseconds housekeeping_period{30000};
  // How long a stopping daemon gives its last connections (answers being written, clients that
  // connected just before the socket went) to end before it exits.
  std::chrono::milliseconds settle_limit{2500};
  // How long the stop takes connections still queued on the socket once it no longer has a name:
  // each is answered (refused as stopping) rather than reset.
  std::chrono::milliseconds drain_window{100};
  // How long the requests in flight when the daemon finds its folder lost may take to finish
  // before they are cut off.
  std::chrono::milliseconds leave_grace{2500};
};

// The housekeeping thresholds, taken from the configuration once at start.
struct HousekeepingLimits {
  std::chrono::seconds connection_idle{900};
  std::chrono::seconds session_idle{3600};
  std::chrono::seconds idle_exit{3600};
  std::uint64_t outputs_retention_hours = 48;
};

// Which folder the daemon started in: what a folder of the same name made later does not share.
struct HomeMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct DaemonShared {
  std::string token;
  DataDir dir;
  // Taken once the token is written; none (a daemon built by a test) never looks at its folder.
  std::optional<HomeMark> home_mark;
  // Raised once the daemon found its folder removed or replaced and began to leave.
  std::atomic<bool> home_lost{false};
  std::shared_ptr<Engine> engine;
  // The clock of the idle accounting (tests hold it still).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point start = clock();
  // Seconds since `start` at which the last counted request began or ended.
  std::atomic<std::uint64_t> last_active_secs{0};
  std::atomic<std::uint64_t> active_requests{0};
  // Of those, the ones whose answer has gone out (they may still write their trace): a client of
  // another build that asks right after its last answer must find the daemon idle, not busy with
  // the request that answered it.
  std::atomic<std::uint64_t> answered_requests{0};
  async::Semaphore request_capacity{kDaemonRequestCapacity};
  // The bytes of the request lines being read now, over all connections.
  LineBudget line_budget;
  // Raised once a stop has let the requests it admitted finish (or cut them off, when forced): the
  // accept loop ends, and the daemon goes.
  async::Watched<bool> closing{false};
  DaemonTiming timing;
  HousekeepingLimits limits;
  // When the allocator's free memory was last handed back (steady clock ticks), for release_when_idle.
  std::atomic<std::int64_t> last_release{0};

  // Hands the allocator's free memory back to the system, at most once a second: the daemon has just
  // gone idle, and what its last requests used (a copy's plan of a large tree, long outputs) is free.
  void release_when_idle();

  std::uint64_t seconds_since_start() const {
    auto elapsed = clock() - start;
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  }
};

}  // namespace pelk
