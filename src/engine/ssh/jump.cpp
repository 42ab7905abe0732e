/*
 * Connects the jump hosts in front of a target and opens the byte stream to it through the nearest
 * one. connect_jump_chain and connect_named call each other: each round takes the last name off
 * the jump list and hands the rest to that host as its own jump, until a host has none.
 * Connections are then made from the far end of that recursion back towards the target. The chain
 * of names passed along stops it from going in circles.
 */
#include "engine/ssh/jump.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/ssh/proxy_command.h"
#include "engine/ssh/ssh_prefix.h"
#include "store/host_selector.h"
#include "store/host_store.h"
#include "store/jump_cycle.h"

namespace pelk {
namespace {

Result<Host> find_jump_host(const ConnectContext& ctx, std::string_view name) {
  if (ctx.find_host) return ctx.find_host(name);
  return find_host(open_host_store(ctx.data_dir), name);
}

asio::awaitable<Result<HostConnection>> connect_named(const ConnectContext& ctx, std::string name,
                                                      std::vector<std::string> chain, std::optional<std::string> via) {
  // Checked before the lookup and before anything is connected, so a cycle fails without opening a
  // connection to this name.
  if (auto cycle = jump_cycle_error(chain, name)) co_return fail(*cycle);
  auto host = find_jump_host(ctx, name);
  if (!host) co_return fail(host.error());
  // The rest of the list overrides this host's own jump setting, on a local copy. For a target
  // with jump "a,b", b is reached through a whatever b's entry says, while a keeps its own
  // setting.
  if (via) host->jump = via;
  chain.push_back(name);
  auto hop = co_await connect_jump_chain(*host, ctx, std::move(chain));
  if (!hop) co_return fail(hop.error());
  co_return co_await connect_transport(*host, ctx, std::move(*hop));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ssh::Transport>>> open_indirect_stream(const Host& host,
                                                                             const std::optional<JumpHop>& hop,
                                                                             asio::any_io_executor ex) {
  if (hop) {
    // The hop's server makes this connection, so the address must be reachable from there. The
    // last two arguments only state an originator.
    auto channel = co_await hop->connection->open_direct_tcpip(host.host, host.port, "127.0.0.1", 0);
    if (!channel) {
      const std::string_view why = without_ssh_prefix(channel.error().message);
      co_return fail(ErrorCode::Connect,
                     fmt::format("jump via '{}' to {}:{} failed: {}", hop->alias, host.host, host.port, why));
    }
    co_return ssh::channel_transport(std::move(*channel));
  }
  if (host.proxy_command) co_return spawn_proxy_command(host, ex);
  co_return std::unique_ptr<ssh::Transport>();
}

// Jump "a,b,c" gives hop "c" and via "a,b"; a single name leaves via empty. A list without names
// counts as no jump.
std::optional<JumpPlan> plan_jump(const Host& host) {
  if (!host.jump) return std::nullopt;
  auto pieces = split_jump_list(*host.jump);
  if (pieces.empty()) return std::nullopt;
  JumpPlan plan;
  plan.hop = pieces.back();
  pieces.pop_back();
  if (!pieces.empty()) plan.via = fmt::format("{}", fmt::join(pieces, ","));
  return plan;
}

std::optional<Error> jump_cycle_error(const std::vector<std::string>& chain, std::string_view name) {
  if (std::find(chain.begin(), chain.end(), name) == chain.end()) return std::nullopt;
  auto path = chain;
  path.emplace_back(name);
  return Error{ErrorCode::Usage, fmt::format("jump host cycle: {}", fmt::join(path, " -> ")),
               fmt::format("fix the jump settings: `pelk host edit {} --no-jump` or point it at another host",
                           path.front())};
}

Error jump_hop_error(std::string_view hop, Error error) {
  // Keeps the innermost hop's name as errors pass outwards: a message already starting "jump host
  // 'a'" is not wrapped again for b, and neither is "jump host cycle".
  if (!error.message.starts_with("jump host")) error.message = fmt::format("jump host '{}': {}", hop, error.message);
  return error;
}

asio::awaitable<Result<std::optional<JumpHop>>> connect_jump_chain(const Host& host, const ConnectContext& ctx,
                                                                   std::vector<std::string> chain) {
  auto plan = plan_jump(host);
  // An empty hop is a success and ends the recursion: this host is reached without a jump.
  if (!plan) co_return std::optional<JumpHop>();
  auto conn = co_await connect_named(ctx, plan->hop, std::move(chain), plan->via);
  if (!conn) co_return fail(jump_hop_error(plan->hop, conn.error()));
  co_return as_jump_hop(std::make_shared<const HostConnection>(std::move(*conn)));
}

}  // namespace pelk
