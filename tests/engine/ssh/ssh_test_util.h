// Shared helpers of the SSH core tests: log in to the test server, run a command to its end.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/ssh/connection.h"
#include "support/async_run.h"
#include "support/sshd.h"

namespace pelk::ssh::test {

using namespace std::chrono_literals;
using pelk::test::run_io;
using pelk::test::Sshd;
using pelk::test::SshdOptions;

inline ConnectOptions options_for(const Sshd& sshd, asio::io_context& io) {
  ConnectOptions o;
  o.user = sshd.user();
  o.executor = io.get_executor();
  o.deadline = async::Clock::now() + pelk::test::kHangLimit;
  return o;
}

// Connects by TCP and runs the key exchange; no authentication yet.
inline asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Sshd& sshd, ConnectOptions options) {
  const auto deadline = async::Clock::now() + pelk::test::kHangLimit;
  auto tcp = co_await tcp_connect(sshd.host(), static_cast<std::uint16_t>(sshd.port()), deadline);
  if (!tcp) co_return fail(tcp.error());
  co_return co_await Connection::connect(std::move(*tcp), std::move(options));
}

// Connects and logs in with the server's user key.
inline asio::awaitable<Result<std::shared_ptr<Connection>>> login(const Sshd& sshd, ConnectOptions options) {
  auto conn = co_await connect(sshd, std::move(options));
  if (!conn) co_return fail(conn.error());
  auto auth = co_await (*conn)->auth_publickey_file(sshd.user_key(), "");
  if (!auth) co_return fail(auth.error());
  if (*auth != AuthStatus::Success) co_return fail(ErrorCode::Auth, "test key refused");
  co_return *conn;
}

inline asio::awaitable<Result<std::shared_ptr<Connection>>> login(const Sshd& sshd, asio::io_context& io) {
  return login(sshd, options_for(sshd, io));
}

struct Ran {
  std::string out, err;
  std::optional<std::uint32_t> status;
  std::optional<std::string> signal;
  bool eof = false;
};

// Reads a channel to its Closed event.
inline asio::awaitable<Result<Ran>> collect(Channel ch) {
  Ran r;
  for (;;) {
    auto ev = co_await ch.read();
    if (!ev) co_return fail(ev.error());
    switch (ev->kind) {
      case ChannelEvent::Kind::Stdout: r.out += ev->data; break;
      case ChannelEvent::Kind::Stderr: r.err += ev->data; break;
      case ChannelEvent::Kind::Eof: r.eof = true; break;
      case ChannelEvent::Kind::ExitStatus: r.status = ev->exit_status; break;
      case ChannelEvent::Kind::ExitSignal: r.signal = ev->signal; break;
      case ChannelEvent::Kind::Closed: co_return r;
    }
  }
}

inline asio::awaitable<Result<Ran>> run(Connection& conn, std::string command) {
  auto ch = co_await conn.exec(std::move(command));
  if (!ch) co_return fail(ch.error());
  co_return co_await collect(*ch);
}

// A command that marks its start in `dir` (the server runs on this machine), waits until `count`
// commands have, and prints how many had: `count` only when they ran at the same time. Commands run
// one after another see fewer; the first of them gives up after the hang limit.
inline std::string barrier_command(const std::filesystem::path& dir, int index, int count) {
  const auto polls = std::chrono::milliseconds(pelk::test::kHangLimit).count() / 50;
  return fmt::format(
      "d='{0}'; touch \"$d/{1}\"; n=0; while [ $(ls \"$d\" | wc -l) -lt {2} ] && [ $n -lt {3} ]; do sleep 0.05; "
      "n=$((n+1)); done; ls \"$d\" | wc -l",
      dir.string(), index, count, polls);
}

// Runs every command on its own channel of `conn`, all at once; the results in command order.
inline asio::awaitable<std::vector<Result<Ran>>> run_side_by_side(Connection& conn, std::vector<std::string> commands) {
  std::vector<std::optional<Result<Ran>>> results(commands.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> { results[i] = co_await run(conn, commands[i]); },
                   asio::detached);
  }
  while (!std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); })) {
    co_await pelk::test::sleep_for(20ms);
  }
  std::vector<Result<Ran>> out;
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace pelk::ssh::test
