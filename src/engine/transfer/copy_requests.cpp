#include "engine/transfer/copy_requests.h"

#include <chrono>

#include <fmt/format.h>

#include "core/environment_seconds.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "core/time.h"
#include "engine/engine.h"
#include "engine/running_copies.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_outcome.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_sides.h"
#include "engine/transfer/recent_copies.h"
#include "engine/transfer/sudo_staging.h"

namespace pelk {
namespace {

// How long an SFTP request of a copy lets its server send nothing: PELK_COPY_STALL_SECS (whole
// seconds above 0) sets another limit than the 20 s every SFTP session has.
std::chrono::milliseconds copy_stall_limit() {
  if (auto secs = environment_seconds("PELK_COPY_STALL_SECS", 9)) return *secs;
  return sftp::kDefaultStall;
}

// "SRC... -> DST" as the request names them, for the copy a second one to the same files is told of.
std::string copy_description(const req::Copy& p) {
  const auto label = [](const Endpoint& e) { return e.host ? fmt::format("{}:{}", *e.host, e.path) : e.path; };
  std::string text;
  for (const auto& src : p.srcs) text += label(src) + " ";
  return text + "-> " + label(p.dst);
}

}  // namespace

Result<void> check_copy_request(const req::Copy& p) {
  if (p.srcs.empty()) return fail(ErrorCode::Usage, "no source given");
  bool any_remote = p.dst.host.has_value();
  for (const auto& src : p.srcs) any_remote = any_remote || src.host.has_value();
  if (!any_remote) {
    return fail(error_with_hint(error_new(ErrorCode::Usage, "both sides are local"),
                                "one side must be HOST:PATH (saved hosts: `pelk host list`)"));
  }
  if (auto checked = transfer::check_exclude_patterns(p.opts.exclude); !checked) return fail(checked.error());
  return {};
}

asio::awaitable<Result<JsonValue>> handle_copy(const std::shared_ptr<Engine>& engine, req::Copy& p,
                                               RequestScope& scope) {
  const auto start = std::chrono::steady_clock::now();
  // `daemon status` lists the copy until the handler returns, however it ends: the copy a second one
  // was refused for (BUSY) is found there.
  const std::string description = copy_description(p);
  const RunningCopies::Entry listed = engine->copies->add(description, start);
  auto mode = transfer::parse_copy_mode(p.mode);
  if (!mode) co_return fail(mode.error());
  if (auto checked = check_copy_request(p); !checked) co_return fail(checked.error());
  auto checking = transfer::check_sudo_delete(engine->ctx->home, p);
  if (auto checked = co_await std::move(checking); !checked) co_return fail(checked.error());

  // A server that goes silent fails the copy after the stall limit; a client that goes away (or a
  // daemon that stops) ends every wait on a server at once.
  sftp::RequestWatch watch{.stall = copy_stall_limit()};
  if (scope.cancel) watch.cancel = std::shared_ptr<async::Watched<bool>>(scope.cancel, &scope.cancel->cancel);
  const std::shared_ptr<const SecretStore> secrets(engine->ctx, &engine->ctx->secrets);
  auto opening = transfer::CopySides::open(engine, secrets, p, scope.mask, watch);
  auto sides = co_await std::move(opening);
  if (!sides) co_return fail(sides.error());
  const std::uint64_t open_ms = ms_since(start);

  std::uint64_t hash_ms = 0;
  transfer::CopyJob job{p.srcs, p.dst, p.opts, *mode, sides->by_alias(), &hash_ms};
  job.control = scope.cancel;
  job.description = description;
  transfer::RecentCopies recent(engine->ctx->home);
  job.recent = &recent;
  auto copying = transfer::copy_with_sudo_staging(std::move(job), *sides);
  Result<CopyResult> result = co_await std::move(copying);
  auto closing = sides->close();
  co_await std::move(closing);
  const bool cancelled = transfer::settle_cancelled(result, scope.cancel);
  const std::uint64_t ms = ms_since(start);

  log_event("transfer", transfer::copy_event(p, result,
                                             {.sudo = !sides->sudo_hosts().empty(),
                                              .cancelled = cancelled,
                                              .ms = ms,
                                              .open_ms = open_ms,
                                              .hash_ms = hash_ms}));
  if (!result) co_return fail(result.error());
  result->duration_ms = ms;
  co_return result_to_value(*result);
}

}  // namespace pelk
