// The one set of secret values a request masks wherever its text goes: the stored login and sudo
// passwords of the hosts it names (a command may print a file that holds them, or type them
// literally), the secrets it names, and every value it used. Output, file contents, edit snippets,
// error texts, the audit trail and the event log are all masked with it (SecretMask::apply).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/text/secret_mask.h"
#include "engine/dispatch.h"
#include "store/host.h"
#include "store/secret_store.h"

namespace pelk {

struct Engine;
struct RequestContext;

// Adds one host's stored login and sudo passwords to the mask, once per mask: a no-op for an
// unsaved host (it has none) and for one already in. Reads the secret store: blocking.
void add_host_secrets(SecretMask& mask, const SecretStore& store, const Host& host);
// Whether add_host_secrets has nothing left to read for the host.
bool host_secrets_in(const SecretMask& mask, const Host& host);

// add_host_secrets for every host a selector resolved to, then notes the selector as done, so
// that mask_request_hosts does not resolve it again. Blocking.
void add_selector_secrets(SecretMask& mask, const SecretStore& store, std::string_view selector,
                          const std::vector<Host>& hosts);

// The same for every saved host of a request's selector (none: nothing to do), once per request
// (nothing to do when a handler already did it). A selector that names nothing adds nothing: the
// request reports that. Blocking.
void add_request_host_secrets(const RequestContext& ctx, SecretMask& mask, const std::optional<std::string>& selector);
// add_request_host_secrets for `scope.hosts` on the blocking pool.
asio::awaitable<void> mask_request_hosts(const Engine& engine, RequestScope& scope);

}  // namespace pelk
