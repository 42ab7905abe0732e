// The client's way to the engine: through the daemon, starting one when none answers and
// replacing an idle one of another build, or, under --no-daemon, an engine in this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value.h"
#include "core/protocol/request.h"
#include "engine/daemon/staged_program.h"
#include "engine/engine.h"
#include "store/data_dir.h"

namespace pelk {

struct ClientOptions {
  std::filesystem::path program;  // what a started daemon runs; empty: this program
  std::chrono::milliseconds start_wait{10000};
  // How long a start waits for another start in the data folder that is making the program's copy.
  std::chrono::milliseconds stage_lock_wait{kStagedProgramLockWait};
  std::chrono::milliseconds start_poll{50};
  int token_retries = 20;
  std::chrono::milliseconds token_retry_delay{100};
  // Launches one call may make before it stops trying (a daemon that dies at once would
  // otherwise be started again and again).
  int max_launches = 3;
  std::chrono::milliseconds exit_wait{5000};
  // How long a daemon that refused a request because its data folder was removed or replaced is
  // given to go: it cuts off what still runs (a few seconds) before it gives up its socket.
  std::chrono::milliseconds leave_wait{15000};
};

struct ClientContext {
  DataDir dir;
  bool no_daemon = false;
  ClientOptions options;

  // The engine of this process under --no-daemon, built on first use.
  std::mutex engine_mutex;
  std::shared_ptr<Engine> engine;
};

// Sends one request and returns its result, starting or replacing the daemon as needed.
asio::awaitable<Result<JsonValue>> client_connect_or_start(ClientContext& ctx, const Request& request);

// Asks only a daemon that already runs (never starts or replaces one): none when no daemon
// answers, and under --no-daemon.
asio::awaitable<Result<std::optional<JsonValue>>> client_request(ClientContext& ctx, const Request& request);

// Launches a daemon and waits until its socket answers and its token can be read.
asio::awaitable<Result<void>> start_daemon_and_wait(ClientContext& ctx);

// The methods that live only in the daemon (operations, sessions, forwards).
bool needs_daemon(const Request& request);
// The refusal of such a method under --no-daemon.
Error needs_daemon_error(const Request& request);

}  // namespace pelk
