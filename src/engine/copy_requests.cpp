/*
 * Carries out a copy request from validation to result. handle_copy checks the request, gathers
 * the distinct hosts, connects to them, opens a remote side on each and gives the copy engine
 * pointers to those sides. Once the copy ends, in success or failure, it closes the channels, logs
 * one `transfer` event and returns the outcome. A request that fails before the copy starts
 * returns its error without that event.
 */
#include "engine/copy_requests.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "engine/engine.h"
#include "engine/exec/host_error.h"
#include "engine/host_test.h"
#include "engine/transfer/copy_engine.h"

namespace pelk {
namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A negative count cast to unsigned would become a huge duration, hence the 0.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

Error not_in_this_build(std::string_view option) {
  return error_new(ErrorCode::Usage, fmt::format("copy with {} is not available in this build yet", option));
}

}  // namespace

Result<void> check_copy_request(const req::Copy& p) {
  if (p.srcs.empty()) return fail(ErrorCode::Usage, "no source given");
  bool any_remote = p.dst.host.has_value();
  // One remote endpoint anywhere is enough, so local and remote sources may be mixed, and both
  // ends may be remote.
  for (const auto& src : p.srcs) any_remote = any_remote || src.host.has_value();
  if (!any_remote) {
    return fail(error_with_hint(error_new(ErrorCode::Usage, "both sides are local"),
                                "one side must be HOST:PATH (saved hosts: `pelk host list`)"));
  }
  return {};
}

asio::awaitable<Result<JsonValue>> handle_copy(const std::shared_ptr<Engine>& engine, Request& request,
                                               RequestScope&) {
  auto& p = std::get<req::Copy>(request.body);
  const auto start = std::chrono::steady_clock::now();
  auto mode = transfer::parse_copy_mode(p.mode);
  if (!mode) co_return fail(mode.error());
  if (auto checked = check_copy_request(p); !checked) co_return fail(checked.error());

  // Each host appears once, in order of first use: sources a:x and b:y with destination a:z give
  // [a, b]. A host that is both source and destination therefore shares one connection and one
  // side.
  std::vector<std::string> aliases;
  for (const auto& src : p.srcs) {
    if (src.host && std::find(aliases.begin(), aliases.end(), *src.host) == aliases.end()) aliases.push_back(*src.host);
  }
  if (p.dst.host && std::find(aliases.begin(), aliases.end(), *p.dst.host) == aliases.end()) {
    aliases.push_back(*p.dst.host);
  }
  // Connections one after another, in endpoint order; then SFTP on every host at once.
  std::vector<PooledConnectionPtr> connections;
  for (const auto& alias : aliases) {
    auto connecting = connect_named_host(engine, alias);
    auto connected = co_await std::move(connecting);
    // The first host that fails ends the request, before SFTP is opened on any of them.
    if (!connected) co_return fail(prefix_error_with_host(alias, connected.error()));
    // Root needs no sudo; staging through sudo for other users is not carried out here.
    if (p.sudo && connected->first.user != "root") co_return fail(not_in_this_build("--sudo"));
    connections.push_back(connected->second);
  }
  using Opened = Result<std::unique_ptr<transfer::RemoteSide>>;
  // The limit equals the number of hosts, so none waits for another. The last argument is true
  // just for the destination's host. Results are matched to hosts by index, so `aliases`,
  // `connections` and `opened` must keep the same order.
  auto opened = co_await async::bounded_fan_out<Opened>(aliases.size(), aliases.size(), [&](std::size_t i) {
    return transfer::open_remote_side(aliases[i], connections[i], p.dst.host && *p.dst.host == aliases[i]);
  });
  // Owns the sides, while the job below holds raw pointers to them; the map has to outlive the
  // copy.
  std::map<std::string, std::unique_ptr<transfer::RemoteSide>> sides;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (!opened[i]) co_return fail(prefix_error_with_host(aliases[i], opened[i].error()));
    sides[aliases[i]] = std::move(*opened[i]);
  }
  // Covers everything up to here: checks, connecting and opening SFTP.
  const std::uint64_t open_ms = ms_since(start);

  std::uint64_t hash_ms = 0;
  // The job gets the address of hash_ms, so the counter must stay in place while the copy runs and
  // is read only afterwards.
  transfer::CopyJob job{p.srcs, p.dst, p.opts, *mode, {}, &hash_ms};
  for (auto& [alias, side] : sides) job.sides[alias] = side.get();
  auto copying = transfer::copy_task(job);
  auto result = co_await std::move(copying);
  // Runs before the result is looked at, so a failed copy closes its channels too. The rename
  // channel is optional.
  for (auto& [alias, side] : sides) {
    auto closing = side->sftp->close();
    co_await std::move(closing);
    if (side->rename_channel) {
      auto closing_renamer = side->rename_channel->close();
      co_await std::move(closing_renamer);
    }
  }
  const std::uint64_t ms = ms_since(start);

  JsonValue event = JsonValue::object();
  JsonValue src_hosts = JsonValue::array();
  // One entry per source, repeats included and null for a local one, so positions match the
  // request's sources.
  for (const auto& src : p.srcs) src_hosts.push_back(src.host ? JsonValue(*src.host) : JsonValue(nullptr));
  event["src_hosts"] = std::move(src_hosts);
  event["dst_host"] = p.dst.host ? JsonValue(*p.dst.host) : JsonValue(nullptr);
  event["sudo"] = false;
  event["ms"] = ms;
  event["open_ms"] = open_ms;
  event["hash_ms"] = hash_ms;
  event["ok"] = result.has_value();
  if (!result) {
    event["error_code"] = std::string(error_code_name(result.error().code));
    event["error"] = result.error().message;
  } else {
    event["files"] = result->files;
    event["dirs"] = result->dirs;
    event["bytes"] = result->bytes;
    event["unchanged"] = result->unchanged;
    event["resumed"] = result->resumed;
    event["deleted"] = result->deleted;
    // The rate leaves out the opening time, and the floor of 1 ms avoids dividing by zero. With ms
    // = 1500, open_ms = 500 and 2'000'000 bytes, d is 1000 and the rate 2'000'000 bytes per
    // second.
    const std::uint64_t d = ms > open_ms ? ms - open_ms : 1;
    event["bytes_per_sec"] = result->bytes * 1000 / d;
  }
  log_event("transfer", std::move(event));
  // Returns the error only after the event is logged, so failed copies leave a trace as well.
  if (!result) co_return fail(result.error());
  // The client's duration is the full time, opening and closing included, unlike the span behind
  // the rate.
  result->duration_ms = ms;
  co_return result_to_value(*result);
}

}  // namespace pelk
