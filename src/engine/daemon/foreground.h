// A request served while its client waits on the connection: the engine runs it on a task of its
// own while the connection is watched, so a client that goes away (killed, interrupted) cancels
// its request as `operation cancel` would, and a stopping daemon cancels what it cuts off and
// answers it with the stop instead of closing the connection on it.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/channel/line_io.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/daemon/daemon_state.h"
#include "engine/engine.h"

namespace pelk {

// The answer for a request cut off by a stopping daemon.
Error daemon_stopped_error();

// Runs the request through the engine and gives its outcome. Meanwhile the client's end of
// `stream` is watched: when it closes, the request's cancel flag is raised and the outcome is
// still awaited (the cancelled work winds down). When the daemon's `cut_off` rises, the flag is
// raised too, and after `cut_off_wait` the answer is daemon_stopped_error() whether or not the
// engine is done. A `shutdown` is never cut off. The watch has ended when this returns, so the
// caller may write to `stream`.
asio::awaitable<Result<JsonValue>> serve_foreground(std::shared_ptr<DaemonShared> daemon, LocalStream& stream,
                                                    Request request, ClientInfo client);

}  // namespace pelk
