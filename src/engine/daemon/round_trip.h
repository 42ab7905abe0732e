// The client end of one exchange with the daemon: connect, one Envelope line, one answer line;
// and waiting for a daemon to go away.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "core/channel/daemon_refusal.h"
#include "core/error.h"
#include "core/json/value.h"
#include "core/protocol/request.h"
#include "store/data_dir.h"

namespace pelk {

struct RoundTripOutcome {
  enum class Kind {
    Reply,         // the result form's value
    Failed,        // an error after the socket was reached, the daemon's own error, or a foreign socket
    NotRunning,    // nobody listens
    Incompatible,  // the daemon refused this build (DaemonRefusal::VersionMismatch)
    OtherDaemon,   // `only_pid` was given and another process answered; nothing was sent
    Dropped,       // the daemon went (killed, crashed) before it read the request whole: nothing came of it
  };
  Kind kind = Kind::NotRunning;
  JsonValue result;
  Error error;  // also what a Dropped exchange met
  DaemonRefusal refusal = DaemonRefusal::None;  // which refusal a Failed error is, if any
  // A token refusal after which the token file reads another token than the one sent: the line
  // went before a daemon that was starting had written its token, and sent again it is served.
  bool token_since_written = false;
  std::optional<pid_t> daemon_pid;  // the process that answered, as the socket tells it
};

struct RoundTripOptions {
  bool observer = false;
  // Send only to this daemon process (an upgrade stops exactly the daemon it looked at).
  std::optional<pid_t> only_pid;
};

// Never retries and waits for the answer as long as the daemon takes.
asio::awaitable<RoundTripOutcome> client_round_trip(const DataDir& dir, const Request& request,
                                                    RoundTripOptions options = {});

// Polls every 50 ms until nobody answers on the socket (true) or `wait` has passed (false). With
// `daemon_pid`, another process answering counts as that daemon being gone.
asio::awaitable<bool> wait_for_daemon_exit(const DataDir& dir, std::chrono::milliseconds wait,
                                           std::optional<pid_t> daemon_pid = std::nullopt);

// Prints, once per pair of builds (a marker "warned-{12 hex}" in the run folder), that a daemon of
// another build served this command.
void warn_other_build_once(const DataDir& dir, std::string_view daemon_version);

}  // namespace pelk
