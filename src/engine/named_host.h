// The look-up with which engine handlers that work on one named host get its record and its
// pooled connection.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/pooled_connection.h"
#include "store/host.h"

namespace pelk {

struct Engine;

// The host's record (saved, unsaved user@host[:port] or an OpenSSH config host) and its pooled
// connection, taken under the name as given; errors pass on unchanged.
asio::awaitable<Result<std::pair<Host, PooledConnectionPtr>>> connect_named_host(std::shared_ptr<Engine> engine,
                                                                                 std::string name);

}  // namespace pelk
