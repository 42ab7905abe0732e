// One connection to the daemon, one request: the line is read under a time limit with the token
// checked as it arrives, the client's build is weighed against the daemon's, the engine answers,
// and the idle accounting notes the request's start and end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/semaphore.h"
#include "core/channel/line_io.h"
#include "engine/daemon/daemon_state.h"
#include "engine/engine.h"

namespace pelk {

// How a request from another build is treated.
enum class BuildRule : std::uint8_t {
  Serve,              // same build, ping or shutdown, or an observer speaking the same protocol
  ServeNamingDaemon,  // busy daemon, same protocol: served, the answer names the daemon's build
  Mismatch,           // DAEMON "version mismatch: daemon {} vs client {}" (the client may replace us)
  BusyOtherProtocol,  // DAEMON "... speaks another protocol ... and is busy ..."
};

// The slowest a request line may arrive: one MiB a second on top of the base time limit.
inline constexpr std::uint64_t kRequestLineRate = 1048576;

// The time a request line may take once `received` bytes of it have arrived: the base limit and
// one second per MiB, so the allowance keeps pace with a large line that keeps coming.
std::chrono::milliseconds request_line_allowance(std::chrono::milliseconds limit, std::uint64_t received);

// `busy` is the request count (this one included) being 2 or more; the load decides the rest.
BuildRule decide_build_rule(std::string_view daemon_version, std::string_view client_version,
                            const Request& request, bool observer, bool busy, const EngineLoad& load);

// Serves the connection and returns when it is done; the permit goes back with it. A peer of
// another user is closed without an answer.
asio::awaitable<void> serve_connection(std::shared_ptr<DaemonShared> daemon, async::Permit permit, LocalStream stream);

}  // namespace pelk
