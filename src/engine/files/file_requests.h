// The dispatch's handlers of the remote file methods: `file_read`, `file_write`, `file_edit`,
// `file_ls` and `file_stat`. Each resolves the host and its pooled connection, settles sudo with the
// stored password, fills secret placeholders when asked, and runs the engine/files operation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

asio::awaitable<Result<JsonValue>> handle_file_read(const std::shared_ptr<Engine>& engine, req::FileRead& params,
                                                    RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_file_write(const std::shared_ptr<Engine>& engine, req::FileWrite& params,
                                                     RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_file_edit(const std::shared_ptr<Engine>& engine, req::FileEdit& params,
                                                    RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_file_ls(const std::shared_ptr<Engine>& engine, req::FileLs& params,
                                                  RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_file_stat(const std::shared_ptr<Engine>& engine, req::FileStat& params,
                                                    RequestScope& scope);

}  // namespace pelk
