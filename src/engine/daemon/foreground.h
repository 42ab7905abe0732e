// A request served while its client waits on the connection: the engine runs it on a task of its
// own while the connection is watched, so a client that goes away (killed, interrupted) cancels
// its request as `operation cancel` would. A forced stop's cut-off is the engine's (the request's
// outcome is then the stop), so the connection is never closed on a request without an answer.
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

// Turns a request's outcome into the line that answers the client.
using AnswerLine = std::function<std::string(Result<JsonValue>)>;

// Runs the request through the engine and writes its answer to `stream` as soon as the request has
// run, before the engine writes its trace (audit line, `request` event); returns once that trace is
// written too, with the result of writing the answer. Meanwhile the client's end of
// `stream` is watched: when it closes, the request's cancel flag is raised and the outcome is
// still awaited (the cancelled work winds down). The watch has ended before the answer is written;
// `answering` is called once, just before it is.
asio::awaitable<Result<void>> serve_foreground(std::shared_ptr<DaemonShared> daemon, LocalStream& stream,
                                               Request request, ClientInfo client, AnswerLine answer_line,
                                               std::function<void()> answering);

}  // namespace pelk
