/*
 * Connects channels that arrive from the SSH server to targets reachable from this machine. The
 * handler looks up the route for the channel's address and port and starts a detached coroutine on
 * a strand of its own, which resolves the target, connects and pumps bytes until the pump returns.
 * A target that cannot be reached is noted under the route's key, and the channel is closed.
 */
#include "engine/forward/forwarded_channels.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/protocol/forward_records.h"
#include "engine/forward/stream_pump.h"

namespace pelk {
namespace {

// Takes its arguments by value because it runs detached and outlives the handler call that started
// it.
asio::awaitable<void> carry(std::shared_ptr<RemoteForwards> forwards, RemoteForwards::Route route,
                            ssh::Channel channel) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  auto resolving = resolver.async_resolve(route.target.host, std::to_string(route.target.port),
                                          asio::redirect_error(asio::use_awaitable, ec));
  auto endpoints = co_await std::move(resolving);
  // Stays empty when the connection succeeds, so it doubles as the success flag below.
  std::string why;
  if (ec || endpoints.empty()) {
    why = "could not resolve to any address";
  } else {
    auto connecting = asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connecting);
    if (ec) why = ec.message();
  }
  if (!why.empty()) {
    // An IPv6 target stays in brackets, so its port cannot be read as part of the address.
    forwards->note_failure(route.key,
                           fmt::format("connect {}: {}", address_and_port(route.target.host, route.target.port), why));
    auto closing = channel.close();
    co_await std::move(closing);
    co_return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto pumping = pump_and_close(socket, channel);
  co_await std::move(pumping);
}

}  // namespace

ssh::IncomingChannelHandler forwarded_channel_handler(std::shared_ptr<RemoteForwards> forwards) {
  // Held weakly, so an installed handler does not keep the tables alive; a running carry holds
  // them strongly until it ends.
  std::weak_ptr<RemoteForwards> weak = forwards;
  return [weak](ssh::IncomingChannel incoming) {
    auto tables = weak.lock();
    if (!tables) return;  // dropping the channel closes it
    auto route = tables->route(incoming.address, incoming.port);
    if (!route) return;
    auto strand = asio::make_strand(incoming.executor);
    asio::co_spawn(strand, carry(std::move(tables), std::move(*route), std::move(incoming.channel)), asio::detached);
  };
}

}  // namespace pelk
