// An exec engine on a fresh data folder whose saved hosts point at real test servers: the request
// context, admission limits and a connection pool whose connector logs in with the server's user key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/exec/admitted_exec.h"
#include "engine/ssh/connection.h"
#include "store/host_store.h"
#include "support/async_run.h"
#include "support/scoped_env.h"
#include "support/sshd.h"

namespace pelk::test {

// A saved host for `sshd` under `alias`.
inline Host host_for(const Sshd& sshd, std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = sshd.host();
  h.port = static_cast<std::uint16_t>(sshd.port());
  h.user = sshd.user();
  return h;
}

// Logs in to the saved host's address with `sshd`'s user key (every test server has its own key, so
// each bench serves one server). Connections run on the io_context's executor: given no executor,
// a connection takes its caller's, and a strand there is released once too often (ASan).
inline PoolConnector key_login_connector(std::filesystem::path key, asio::any_io_executor executor) {
  return [key, executor](const Host& host, PooledConnectionPtr) -> asio::awaitable<Result<PooledConnectionPtr>> {
    auto deadline = async::Clock::now() + kHangLimit;
    auto connect_tcp = ssh::tcp_connect(host.host, host.port, deadline);
    auto tcp = co_await std::move(connect_tcp);
    if (!tcp) co_return fail(tcp.error());
    ssh::ConnectOptions options;
    options.user = host.user;
    options.executor = executor;
    options.deadline = deadline;
    auto handshake = ssh::Connection::connect(std::move(*tcp), std::move(options));
    auto conn = co_await std::move(handshake);
    if (!conn) co_return fail(conn.error());
    auto login = (*conn)->auth_publickey_file(key, "");
    auto auth = co_await std::move(login);
    if (!auth) co_return fail(auth.error());
    if (*auth != ssh::AuthStatus::Success) co_return fail(ErrorCode::Auth, "test key refused");
    auto pooled = std::make_shared<PooledConnection>();
    pooled->alias = host.alias;
    pooled->auth = "publickey";
    pooled->handle = *conn;
    co_return pooled;
  };
}

struct ExecBench {
  ScopedEnv file_secrets{"PELK_SECRET_BACKEND", "file"};
  TempDir home{"pelk-exec"};
  DataDir dir;
  ExecEngine engine;  // without a pool: see run()
  std::filesystem::path user_key;

  ExecBench(const Sshd& sshd, std::vector<Host> hosts, const std::string& config_toml = "") {
    if (!config_toml.empty()) home.write("config.toml", config_toml);
    dir = *prepare_data_dir(home.path().string());
    auto ctx = load_request_context(dir);
    if (!ctx) throw std::runtime_error(ctx.error().message);
    engine.ctx = std::make_shared<const RequestContext>(std::move(*ctx));
    const Config& c = engine.ctx->config;
    engine.limits = std::make_shared<ExecLimits>(c.exec_concurrency, c.exec_queue_limit, c.exec_per_host,
                                                 c.exec_queue_timeout_secs);
    user_key = sshd.user_key();
    auto saved = rewrite_hosts(open_host_store(dir), [&](std::vector<Host>& all) -> Result<void> {
      all = std::move(hosts);
      return {};
    });
    if (!saved) throw std::runtime_error(saved.error().message);
  }
  // The engine with a pool of its own for one run on `io`: connections live on their io_context and
  // must end with it, so `run` closes the pool before it returns.
  template <class T>
  T run(std::function<asio::awaitable<T>(ExecEngine)> body) {
    // run_io, not run_async: run_async hands its executor to the body inside a co_await expression,
    // which g++ 12 destroys twice.
    return run_io<T>([&](asio::io_context& io) -> asio::awaitable<T> {
      ExecEngine e = engine;
      e.pool = std::make_shared<ConnectionPool>(
          PoolOptions{.data_dir = dir, .connector = key_login_connector(user_key, io.get_executor())});
      auto work = body(e);
      T out = co_await std::move(work);
      e.pool->close_all();
      co_return out;
    });
  }

  void put_secret(const std::string& name, const std::string& value) const {
    auto stored = pelk::put_secret(engine.ctx->secrets, name, value);
    if (!stored) throw std::runtime_error(stored.error().message);
  }
  std::vector<JsonValue> events(const std::string& name) const {
    std::vector<JsonValue> out;
    for (auto& e : read_json_lines(dir.event_log_path())) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }
};

}  // namespace pelk::test
