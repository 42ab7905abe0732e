/*
 * Records in a request's mask which hosts and selectors have been covered, so their stored secrets
 * are read once. Each is kept as a tagged source name beside the values. The coroutine checks the
 * selector's tag first and moves the blocking store work to the pool only when it is missing.
 */
#include "engine/request_mask.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/exec/remote_command.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {

namespace {

// The prefixes keep an alias and a selector of the same text apart: "host:web" against
// "selector:web".
std::string host_source(const Host& host) { return fmt::format("host:{}", host.alias); }
std::string selector_source(std::string_view selector) { return fmt::format("selector:{}", selector); }

}  // namespace

void add_host_secrets(SecretMask& mask, const SecretStore& store, const Host& host) {
  if (host.unsaved || !mask.add_source(host_source(host))) return;
  auto values = stored_mask_values(store, host.alias);
  mask.add(values);
  wipe_secrets(values);
}

bool host_secrets_in(const SecretMask& mask, const Host& host) {
  return host.unsaved || mask.has_source(host_source(host));
}

void add_selector_secrets(SecretMask& mask, const SecretStore& store, std::string_view selector,
                          const std::vector<Host>& hosts) {
  for (const Host& host : hosts) add_host_secrets(mask, store, host);
  // Noted last, since a selector found in the mask makes later calls skip its hosts.
  mask.add_source(selector_source(selector));
}

void add_request_host_secrets(const RequestContext& ctx, SecretMask& mask, const std::optional<std::string>& selector) {
  if (!selector || mask.has_source(selector_source(*selector))) return;
  auto hosts = resolve_host_selector(open_host_store(ctx.home), *selector);
  // A failed resolve leaves the selector unnoted, so a later call tries again.
  if (hosts) add_selector_secrets(mask, ctx.secrets, *selector, *hosts);
}

asio::awaitable<void> mask_request_hosts(const Engine& engine, RequestScope& scope) {
  if (!scope.hosts || scope.mask->has_source(selector_source(*scope.hosts))) co_return;
  auto reading = run_blocking([ctx = engine.ctx, selector = scope.hosts, mask = scope.mask] {
    add_request_host_secrets(*ctx, *mask, selector);
  });
  co_await std::move(reading);
}

}  // namespace pelk
