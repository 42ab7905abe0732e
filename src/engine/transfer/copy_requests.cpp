#include "engine/transfer/copy_requests.h"

#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "core/time.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/exec/host_error.h"
#include "engine/named_host.h"
#include "engine/running_copies.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_sudo.h"
#include "platform/environment_text.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {
namespace {

// How long an SFTP request of a copy lets its server send nothing: PELK_COPY_STALL_SECS (whole
// seconds above 0) sets another limit than the 20 s every SFTP session has.
std::chrono::milliseconds copy_stall_limit() {
  const auto text = environment_text("PELK_COPY_STALL_SECS");
  if (!text || text->empty() || text->size() > 9) return sftp::kDefaultStall;
  std::uint64_t secs = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return sftp::kDefaultStall;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (secs == 0) return sftp::kDefaultStall;
  return std::chrono::seconds(secs);
}

// "SRC... -> DST" as the request names them, for the copy a second one to the same files is told of.
std::string copy_description(const req::Copy& p) {
  const auto label = [](const Endpoint& e) { return e.host ? fmt::format("{}:{}", *e.host, e.path) : e.path; };
  std::string text;
  for (const auto& src : p.srcs) text += label(src) + " ";
  return text + "-> " + label(p.dst);
}

// The sudo sources read into staging, a sudo destination pointed into staging, then the copy.
asio::awaitable<Result<CopyResult>> run_staged_copy(transfer::CopyJob& job,
                                                    const std::map<std::string, SudoArg>& sudo_hosts,
                                                    transfer::StagingDirs& staging, transfer::CopyPlan& plan,
                                                    std::optional<transfer::SudoDestination>& sudo_dest) {
  if (!sudo_hosts.empty()) {
    auto sources = transfer::stage_sudo_sources(job, sudo_hosts, staging);
    if (auto staged = co_await std::move(sources); !staged) co_return fail(staged.error());
    if (job.dst.host) {
      if (const auto sudo = sudo_hosts.find(*job.dst.host); sudo != sudo_hosts.end()) {
        auto destination = transfer::stage_sudo_destination(job, *job.sides.at(*job.dst.host), sudo->second, staging);
        auto dest = co_await std::move(destination);
        if (!dest) co_return fail(dest.error());
        sudo_dest = std::move(*dest);
        job.plan_out = &plan;
      }
    }
  }
  auto copying = transfer::copy_task(job);
  co_return co_await std::move(copying);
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
  if (p.sudo && p.opts.delete_ && p.dst.host) {
    // Deleting as root what a listing found would reach past the files the copy wrote; the saved
    // login user tells, before anything remote, whether the destination works under sudo.
    auto lookup = run_blocking([home = engine->ctx->home, name = *p.dst.host] {
      return find_host(open_host_store(home), name);
    });
    auto host = co_await std::move(lookup);
    if (host && host->user != "root") {
      co_return fail(error_with_hint(error_new(ErrorCode::Usage, "--delete cannot be combined with --sudo on the destination"),
                                     "delete extra files with `pelk exec HOST --sudo -- rm ...` after checking them"));
    }
  }

  std::vector<std::string> aliases;
  for (const auto& src : p.srcs) {
    if (src.host && std::find(aliases.begin(), aliases.end(), *src.host) == aliases.end()) aliases.push_back(*src.host);
  }
  if (p.dst.host && std::find(aliases.begin(), aliases.end(), *p.dst.host) == aliases.end()) {
    aliases.push_back(*p.dst.host);
  }
  // Connections one after another, in endpoint order; then SFTP on every host at once.
  std::vector<PooledConnectionPtr> connections;
  // Hosts whose login user is not root work through sudo with the stored password.
  std::map<std::string, SudoArg> sudo_hosts;
  for (const auto& alias : aliases) {
    auto connecting = connect_named_host(engine, alias);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return fail(prefix_error_with_host(alias, connected.error()));
    if (p.sudo && connected->first.user != "root") {
      auto lookup = run_blocking(
          [ctx = engine->ctx, host = connected->first] { return resolve_sudo_password(ctx->secrets, host, true); });
      auto decided = co_await std::move(lookup);
      if (!decided) co_return fail(prefix_error_with_host(alias, decided.error()));
      if (decided->password) scope.mask->add(*decided->password);
      sudo_hosts[alias] = std::move(*decided);
    }
    connections.push_back(connected->second);
  }
  // A server that goes silent fails the copy after the stall limit; a client that goes away (or a
  // daemon that stops) ends every wait on a server at once.
  sftp::RequestWatch watch{.stall = copy_stall_limit()};
  if (scope.cancel) watch.cancel = std::shared_ptr<async::Watched<bool>>(scope.cancel, &scope.cancel->cancel);
  using Opened = Result<std::unique_ptr<transfer::RemoteSide>>;
  auto opened = co_await async::bounded_fan_out<Opened>(aliases.size(), aliases.size(), [&](std::size_t i) {
    return transfer::open_remote_side(aliases[i], connections[i], p.dst.host && *p.dst.host == aliases[i], watch);
  });
  std::map<std::string, std::unique_ptr<transfer::RemoteSide>> sides;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (!opened[i]) co_return fail(prefix_error_with_host(aliases[i], opened[i].error()));
    sides[aliases[i]] = std::move(*opened[i]);
  }
  const std::uint64_t open_ms = ms_since(start);

  std::uint64_t hash_ms = 0;
  transfer::CopyJob job{p.srcs, p.dst, p.opts, *mode, {}, &hash_ms};
  job.control = scope.cancel;
  job.description = description;
  for (auto& [alias, side] : sides) job.sides[alias] = side.get();
  transfer::CopyPlan plan;
  transfer::StagingDirs staging;
  std::optional<transfer::SudoDestination> sudo_dest;
  auto staged_copy = run_staged_copy(job, sudo_hosts, staging, plan, sudo_dest);
  Result<CopyResult> result = co_await std::move(staged_copy);
  if (result && sudo_dest && p.opts.dry_run) {
    transfer::name_real_destination(*sudo_dest, *result);
  } else if (result && sudo_dest) {
    const std::string label = transfer::side_label(sudo_dest->side, p.dst.path);
    auto installing = transfer::install_sudo_destination(*sudo_dest, plan, *mode, fmt::format("write {}", label), *result);
    if (auto installed = co_await std::move(installing); !installed) result = fail(installed.error());
  }
  if (!staging.empty()) {
    std::vector<std::pair<transfer::RemoteSide*, SudoArg>> hosts;
    for (auto& [alias, side] : sides) {
      const auto sudo = sudo_hosts.find(alias);
      hosts.emplace_back(side.get(), sudo == sudo_hosts.end() ? SudoArg{} : sudo->second);
    }
    auto removing = transfer::remove_staging_dirs(hosts, staging);
    co_await std::move(removing);
  }
  for (auto& [alias, side] : sides) {
    auto closing = side->sftp->close();
    co_await std::move(closing);
    if (side->rename_channel) {
      auto closing_renamer = side->rename_channel->close();
      co_await std::move(closing_renamer);
    }
  }
  // Whatever a cancelled copy ran into on its way out (a wait on a server given up, a file left
  // half-sent), it ended because it was cancelled.
  const bool cancelled = !result && scope.cancel && scope.cancel->cancel.get();
  if (cancelled && result.error().code != transfer::copy_cancelled_error(0).code) {
    result = fail(transfer::copy_cancelled_error(0));
  }
  const std::uint64_t ms = ms_since(start);

  JsonValue event = JsonValue::object();
  JsonValue src_hosts = JsonValue::array();
  for (const auto& src : p.srcs) src_hosts.push_back(src.host ? JsonValue(*src.host) : JsonValue(nullptr));
  event["src_hosts"] = std::move(src_hosts);
  event["dst_host"] = p.dst.host ? JsonValue(*p.dst.host) : JsonValue(nullptr);
  // Only a side that really worked through sudo counts (a root login does not).
  event["sudo"] = !sudo_hosts.empty();
  event["ms"] = ms;
  event["open_ms"] = open_ms;
  event["hash_ms"] = hash_ms;
  event["ok"] = result.has_value();
  if (!result) {
    event["error_code"] = std::string(error_code_name(result.error().code));
    event["error"] = result.error().message;
    // As the exec event marks a cancelled run.
    if (cancelled) event["cancelled"] = true;
  } else {
    event["files"] = result->files;
    event["dirs"] = result->dirs;
    event["bytes"] = result->bytes;
    event["unchanged"] = result->unchanged;
    event["resumed"] = result->resumed;
    event["deleted"] = result->deleted;
    const std::uint64_t d = ms > open_ms ? ms - open_ms : 1;
    event["bytes_per_sec"] = result->bytes * 1000 / d;
  }
  log_event("transfer", std::move(event));
  if (!result) co_return fail(result.error());
  result->duration_ms = ms;
  co_return result_to_value(*result);
}

}  // namespace pelk
