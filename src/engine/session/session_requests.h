// The engine's session rows: open (name checks, host, connection, secrets, registration, the locale
// switch, the first look at the login screen), run, send, read, expect, screen, peek, resize, close
// and list, each on the session found by id or name in the engine's registry.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

asio::awaitable<Result<JsonValue>> handle_session_open(const std::shared_ptr<Engine>& engine, OpenParams& params,
                                                       RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_run(const std::shared_ptr<Engine>& engine, req::SessionRun& params,
                                                      RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_send(const std::shared_ptr<Engine>& engine, req::SessionSend& params,
                                                       RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_read(const std::shared_ptr<Engine>& engine, req::SessionRead& params,
                                                       RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_expect(const std::shared_ptr<Engine>& engine,
                                                         req::SessionExpect& params, RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_screen(const std::shared_ptr<Engine>& engine,
                                                         req::SessionScreen& params, RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_peek(const std::shared_ptr<Engine>& engine, req::SessionPeek& params,
                                                       RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_resize(const std::shared_ptr<Engine>& engine,
                                                         req::SessionResize& params, RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_close(const std::shared_ptr<Engine>& engine,
                                                        req::SessionClose& params, RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_session_list(const std::shared_ptr<Engine>& engine, req::SessionList& params,
                                                       RequestScope& scope);

}  // namespace pelk
