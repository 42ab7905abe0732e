// The engine: the state one serving process shares between its requests (the daemon's for its
// whole life, or the client's own under --no-daemon), and its one door, engine_handle_request.
// The pool, the operation, session and forward tables join this record as they are built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/notifier.h"
#include "core/async/rw_lock.h"
#include "core/async/watched.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/ssh/known_hosts.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/secret_store.h"

namespace pelk {

class ConnectionPool;
class ExecLimits;
struct OperationShared;
class ForwardTable;
class OperationRegistry;
class RunningCopies;
class SessionRegistry;

// What the engine reads from the data folder once, when it is built; never changed afterwards.
struct RequestContext {
  DataDir home;
  Config config;
  SecretStore secrets;
  KnownHostsFiles known_hosts;  // the own file, then ~/.ssh/known_hosts when that is used
};

// Reads config.toml (its error first), sets up the process's event log from it, opens the secret
// store. Synchronous.
Result<RequestContext> load_request_context(DataDir home);

// Who sent a request, as the audit trail records it.
struct ClientInfo {
  std::optional<std::uint32_t> pid;           // from the socket in the daemon; the own pid in process
  std::optional<std::string> cwd;             // as the client reported it
  std::optional<std::uint32_t> reported_pid;  // the pid the client claimed, when it differs from `pid`
  // The request's cancel flag, raised by the daemon when the client goes away or a stop cuts the
  // request off; exec and copies stop their remote work on it. None: never cancelled.
  std::shared_ptr<OperationShared> cancel;
  // Set by a caller that answers its client itself (the daemon): handed the outcome as soon as the
  // request has run (or was cut off by a forced stop) and before its trace is written, so the
  // client does not wait for the logs. It may take the outcome; what the call returns afterwards is
  // not to be used. None: the call returns the outcome after the trace is written.
  std::function<void(Result<JsonValue>&)> answer_now;
};

struct Engine {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<const RequestContext> ctx;
  bool in_daemon = false;

  // Held shared by every request but `shutdown` while it runs; exclusively by a shutdown and by
  // the daemon's idle exit. Fair, so a waiting shutdown holds back the requests behind it.
  // The lock is held until a request's trace is written; a request leaves `in_flight` as soon as
  // it is answered.
  async::RwLock request_lock;
  std::atomic<std::uint64_t> in_flight{0};
  // Set once a shutdown has succeeded; never cleared.
  std::atomic<bool> stopping{false};
  // Shutdowns under way (waiting for the requests in flight, or running): from the moment a stop
  // begins, new requests are refused at once rather than held and then cut off.
  std::atomic<std::uint32_t> stops_under_way{0};
  // Fired by a successful shutdown; the daemon's serve loop ends on it.
  async::Notifier stop_notify;
  // How long a shutdown waits for the requests in flight before it goes on without them.
  std::chrono::milliseconds shutdown_wait{10000};
  // Raised by a forced shutdown: what still runs is cancelled (as its client leaving would cancel
  // it) and, once it has wound down or `cut_off_wait` is up, answered and audited as stopped.
  // Without it a stopping daemon lets every request it admitted finish.
  async::Watched<bool> cut_off{false};
  std::chrono::milliseconds cut_off_wait{2500};

  // A stop has begun (or is done): requests that arrive now are not dispatched.
  bool stop_begun() const { return stopping.load() || stops_under_way.load() > 0; }

  // Built with the engine from its configuration and kept for its life.
  std::shared_ptr<ExecLimits> exec_limits;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<OperationRegistry> operations;
  std::shared_ptr<ForwardTable> forwards;  // stays empty outside the daemon
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<RunningCopies> copies;
};

std::shared_ptr<Engine> new_engine(RequestContext ctx, bool in_daemon);

// The long-lived work the engine holds, each count read under its own table's lock.
struct EngineLoad {
  std::uint64_t open_sessions = 0;      // sessions whose shell runs and whose channel is open
  std::uint64_t forwards = 0;
  std::uint64_t active_operations = 0;  // queued or running
};
EngineLoad engine_load(const Engine& engine);

// The one way in for a decoded request, in the daemon and under --no-daemon. Ordinary requests
// run side by side; once a shutdown has begun every later one but `shutdown` is refused at once
// with BUSY "daemon is stopping; request was not dispatched" (and again, should the shutdown fail,
// they are dispatched).
asio::awaitable<Result<JsonValue>> engine_handle_request(std::shared_ptr<Engine> engine, Request request,
                                                         ClientInfo client);

}  // namespace pelk
