// A request served while its client waits on the connection: the engine runs it on a task of its
// own while the connection is watched, so a client that goes away (killed, interrupted) cancels
// its request as `operation cancel` would, and a stopping daemon cancels what it cuts off and
// answers it with the stop instead of closing the connection on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// Turns a request's outcome into the line that answers the client.
using AnswerLine = std::function<std::string(Result<JsonValue>)>;

// Runs the request through the engine and writes its answer to `stream` as soon as the request has
// run, before the engine writes its trace (audit line, `request` event); returns once that trace is
// written too, with the result of writing the answer. Meanwhile the client's end of
// `stream` is watched: when it closes, the request's cancel flag is raised and the outcome is
// still awaited (the cancelled work winds down). When the daemon's `cut_off` rises, the flag is
// raised too, and after `cut_off_wait` the answer is daemon_stopped_error() whether or not the
// engine is done. A `shutdown` is never cut off. The watch has ended before the answer is written.
asio::awaitable<Result<void>> serve_foreground(std::shared_ptr<DaemonShared> daemon, LocalStream& stream,
                                               Request request, ClientInfo client, AnswerLine answer_line);

}  // namespace pelk
