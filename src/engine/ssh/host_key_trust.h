// Host trust: the one road by which a host's recorded key is replaced. A first call shows the
// key the server presents and how it stands against known_hosts; a second call with the
// fingerprint the user confirmed writes it (only when the server presents that very key again)
// and drops the pooled connections made under the old key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "engine/ssh/connect.h"

namespace pelk {

// Drops the pooled connections of a host name (the pool's pool_drop_connection).
using DropPooledConnections = std::function<void(std::string_view host)>;

// {"host", "presented_fingerprint", "algorithm", "status", "trusted"} and, after a write,
// "removed_old_entries" and "trusted_fingerprint". The host is found with ctx.find_host (else
// the data folder's store). Fails with the lookup's, the hop's or the transport's error, CONNECT
// "{host}:{port} did not present a host key", or HOST_KEY_MISMATCH when the server now presents
// another key or the key is revoked; nothing is written then.
asio::awaitable<Result<JsonValue>> trust_host_key(const ConnectContext& ctx, std::string_view host,
                                                  std::optional<std::string> fingerprint,
                                                  const DropPooledConnections& drop_pooled);

}  // namespace pelk
