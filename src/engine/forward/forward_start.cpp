#include "engine/forward/forward_start.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/on_strand.h"
#include "core/protocol/forward_records.h"
#include "core/text/random_id.h"
#include "core/time.h"
#include "engine/engine_connector.h"
#include "engine/forward/forward_channel.h"
#include "engine/forward/remote_forward.h"
#include "engine/forward/socks.h"
#include "engine/forward/stream_pump.h"
#include "engine/ssh/pool.h"

namespace pelk {
namespace {

using asio::ip::tcp;

constexpr int kBacklog = 128;

struct AcceptLoop {
  explicit AcceptLoop(asio::any_io_executor io) : io(io), strand(asio::make_strand(io)), acceptor(strand) {}
  asio::any_io_executor io;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::string host;
  ForwardSpec spec;
  std::shared_ptr<ForwardStats> stats;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<ForwardTask> task;
};

// Binds the first resolved address that takes it. The error names the address and port as asked.
// A listener this machine will not give (port in use, a privileged port, an address that is not
// local) is the caller's choice to change, nothing was sent anywhere: USAGE with the way out.
asio::awaitable<Result<void>> bind_listener(tcp::acceptor& acceptor, const ForwardSpec& spec) {
  auto bind_error = [&](const std::string& why) {
    return Error{ErrorCode::Usage, fmt::format("bind {}: {}", address_and_port(spec.bind_addr, spec.bind_port), why),
                 "choose another local port (0 takes a free one); `pelk forward list` shows the forwards pelk "
                 "already holds"};
  };
  tcp::resolver resolver(acceptor.get_executor());
  std::error_code ec;
  auto resolving = resolver.async_resolve(spec.bind_addr, std::to_string(spec.bind_port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service,
                                          asio::redirect_error(asio::use_awaitable, ec));
  auto results = co_await std::move(resolving);
  if (ec) co_return fail(bind_error(ec.message()));
  std::string last = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::endpoint endpoint = entry.endpoint();
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) co_return Result<void>{};
    last = ec.message();
  }
  acceptor.close(ec);
  co_return fail(bind_error(last));
}

asio::awaitable<void> serve_forward_client(tcp::socket socket, tcp::endpoint client, std::string host,
                                           std::string target_host, std::uint16_t target_port, ForwardKind kind,
                                           std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ForwardStats> stats) {
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (kind == ForwardKind::Dynamic) {
    auto serving = serve_socks_client(std::move(socket), client, std::move(host), std::move(pool), std::move(stats));
    co_await std::move(serving);
    co_return;
  }
  auto opening = open_forward_channel(pool, host, target_host, target_port, client);
  auto channel = co_await std::move(opening);
  if (!channel) {
    // Counted before the client sees its connection end, so the next listing has it.
    record_forward_failure(*stats, channel.error().message);
    socket.close(ec);
    co_return;
  }
  auto pumping = pump_and_close(socket, *channel);
  co_await std::move(pumping);
}

asio::awaitable<void> forward_accept_loop(std::shared_ptr<AcceptLoop> loop) {
  for (;;) {
    // Each client runs on a strand of its own, so one slow channel open holds up no other.
    auto client_strand = asio::make_strand(loop->io);
    tcp::socket socket(client_strand);
    std::error_code ec;
    auto accepting = loop->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(accepting);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || loop->task->aborted()) break;
    loop->stats->connections.fetch_add(1);
    tcp::endpoint client = socket.remote_endpoint(ec);
    asio::co_spawn(client_strand,
                   serve_forward_client(std::move(socket), client, loop->host, loop->spec.target_host,
                                        loop->spec.target_port, loop->spec.kind, loop->pool, loop->stats),
                   asio::detached);
  }
  std::error_code ec;
  loop->acceptor.close(ec);
  loop->task->mark_finished();
}

}  // namespace

asio::awaitable<Result<ForwardInfo>> add_forward(ForwardSpec spec, std::shared_ptr<ForwardTable> table,
                                                 std::shared_ptr<ConnectionPool> pool, std::string host) {
  auto caller = co_await asio::this_coro::executor;
  asio::any_io_executor io = plain_io_executor(caller);
  std::string id = "f" + random_id(5);
  auto stats = std::make_shared<ForwardStats>();
  auto slot = std::make_shared<ListenerSlot>();
  std::shared_ptr<ForwardTask> task;
  if (spec.kind == ForwardKind::Remote) {
    auto starting = start_remote_forward(spec, pool, host, stats, slot, io);
    auto started = co_await std::move(starting);
    if (!started) co_return fail(started.error());
    task = std::move(*started);
  } else {
    auto loop = std::make_shared<AcceptLoop>(io);
    // The listener is set up on its strand: the accept loop and its abort use it there.
    auto binding = async::on_strand(loop->strand, bind_listener(loop->acceptor, spec));
    auto bound = co_await std::move(binding);
    if (!bound) co_return fail(bound.error());
    std::error_code ec;
    tcp::endpoint local = loop->acceptor.local_endpoint(ec);
    if (ec) {
      loop->acceptor.close(ec);
      co_return fail(ErrorCode::Io, ec.message());
    }
    spec.bind_port = local.port();
    // Proves the host can be reached and logged into; the connection stays pooled for the clients.
    auto acquiring = pool->acquire(host);
    auto conn = co_await std::move(acquiring);
    if (!conn) {
      auto closing = [loop] {
        std::error_code ignored;
        loop->acceptor.close(ignored);
      };
      asio::post(loop->strand, closing);
      // The port is free again before the answer goes out: a task posted after the close runs
      // after it.
      auto passing = asio::post(loop->strand, asio::use_awaitable);
      co_await std::move(passing);
      co_return fail(conn.error());
    }
    conn->reset();
    loop->host = host;
    loop->spec = spec;
    loop->stats = stats;
    loop->pool = pool;
    std::weak_ptr<AcceptLoop> weak = loop;
    loop->task = std::make_shared<ForwardTask>([weak] {
      auto l = weak.lock();
      if (!l) return;
      asio::post(l->strand, [l] {
        std::error_code ignored;
        l->acceptor.close(ignored);
      });
    }, asio::any_io_executor(loop->strand));
    task = loop->task;
    asio::co_spawn(loop->strand, forward_accept_loop(loop), asio::detached);
  }
  ForwardInfo info;
  info.id = id;
  info.host = host;
  info.spec = spec;
  info.created_at = rfc3339_local_now();
  info.alive = true;
  info.description = forward_description(host, spec);
  info.id = table->insert(ForwardEntry{info, stats, task, slot});
  co_return info;
}

}  // namespace pelk
