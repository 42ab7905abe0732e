/*
 * Answers the three forward requests by checking their input and handing the work to the forward
 * table and its start and stop functions. Forwards live in `engine->forwards`, which the three
 * handlers share, so one added here can later be listed or stopped by its id. Failures from the
 * lower layers are passed on unchanged, and successes are turned into JSON values.
 */
#include "engine/forward/forward_requests.h"

#include "core/json/value.h"
#include "core/protocol/forward_records.h"
#include "core/runtime.h"
#include "engine/engine.h"
#include "engine/forward/forward_spec.h"
#include "engine/forward/forward_start.h"
#include "engine/forward/remote_forward.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {

asio::awaitable<Result<JsonValue>> handle_forward_add(const std::shared_ptr<Engine>& engine, req::ForwardAdd& add,
                                                      RequestScope&) {
  if (!engine->in_daemon) co_return fail(ErrorCode::Usage, "port forwarding requires the daemon (drop --no-daemon)");
  // The lambda owns copies of the home and the name, so it does not depend on the request while it
  // runs.
  auto lookup = run_blocking([home = engine->ctx->home, name = add.host] { return find_host(open_host_store(home), name); });
  auto host = co_await std::move(lookup);
  if (!host) co_return fail(host.error());
  // Counts the options present: none gives 0, -L with -R gives 2, and both are refused.
  int given = int(add.local.has_value()) + int(add.remote.has_value()) + int(add.dynamic.has_value());
  if (given != 1) co_return fail(ErrorCode::Usage, "give exactly one of -L, -R or -D");
  // Exactly one option is set by now, so the last branch can dereference `dynamic` without a test.
  ForwardKind kind = add.local ? ForwardKind::Local : add.remote ? ForwardKind::Remote : ForwardKind::Dynamic;
  const std::string& text = add.local ? *add.local : add.remote ? *add.remote : *add.dynamic;
  auto spec = parse_forward_spec(kind, text);
  if (!spec) co_return fail(spec.error());
  auto adding = add_forward(*spec, engine->forwards, engine->pool, add.host);
  auto info = co_await std::move(adding);
  if (!info) co_return fail(info.error());
  // Built from the returned info, not from `spec`: for a local or dynamic forward asked for on
  // port 0, it holds the port actually bound.
  co_return result_to_value(*info);
}

asio::awaitable<Result<JsonValue>> handle_forward_list(const std::shared_ptr<Engine>& engine, req::ForwardList&,
                                                       RequestScope&) {
  co_return result_list_to_value(list_forwards(*engine->forwards));
}

asio::awaitable<Result<JsonValue>> handle_forward_stop(const std::shared_ptr<Engine>& engine, req::ForwardStop& params,
                                                       RequestScope&) {
  auto stopping = stop_forward(engine->forwards, params.id);
  auto info = co_await std::move(stopping);
  if (!info) co_return fail(info.error());
  co_return result_to_value(*info);
}

}  // namespace pelk
