// Shared pieces of the pool tests: a connector that logs in to the test sshd directly or
// through a hop's direct-tcpip channel, a data folder with saved hosts, and captured events.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "core/json/value.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/pool.h"
#include "store/host_store.h"
#include "support/async_run.h"
#include "support/scoped_env.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace pelk::test {

using namespace std::chrono_literals;

inline asio::awaitable<Result<PooledConnectionPtr>> connect_to_test_sshd(Host host, PooledConnectionPtr hop,
                                                                         std::filesystem::path key,
                                                                         asio::any_io_executor ex) {
  auto start = PoolClock::now();
  auto deadline = async::Clock::now() + kHangLimit;
  std::unique_ptr<ssh::Transport> transport;
  if (hop) {
    auto ch = co_await hop->handle->open_direct_tcpip(host.host, host.port);
    if (!ch) co_return fail(ch.error());
    transport = ssh::channel_transport(std::move(*ch));
  } else {
    auto tcp = co_await ssh::tcp_connect(host.host, host.port, deadline);
    if (!tcp) co_return fail(tcp.error());
    transport = std::move(*tcp);
  }
  ssh::ConnectOptions options;
  options.user = host.user;
  options.executor = ex;
  options.deadline = deadline;
  auto conn = co_await ssh::Connection::connect(std::move(transport), options);
  if (!conn) co_return fail(conn.error());
  auto auth_start = PoolClock::now();
  auto auth = co_await (*conn)->auth_publickey_file(key, "");
  if (!auth) co_return fail(auth.error());
  if (*auth != ssh::AuthStatus::Success) co_return fail(ErrorCode::Auth, "test key refused");
  auto pc = std::make_shared<PooledConnection>();
  pc->alias = host.alias;
  pc->auth = "publickey";
  pc->handle = *conn;
  auto done = PoolClock::now();
  pc->connect_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(done - start).count());
  pc->auth_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(done - auth_start).count());
  co_return pc;
}

struct CapturedEvent {
  std::string name;
  JsonValue fields;
};

// A data folder with saved hosts pointing at one sshd, and the pool's events and connects.
class PoolBench {
 public:
  explicit PoolBench(SshdOptions options = {}) : sshd_(Sshd::start(options)) {}

  Sshd& sshd() { return *sshd_; }
  DataDir data_dir() const { return DataDir{home_.path()}; }

  // A host record reaching the test server directly.
  Host host(const std::string& alias, std::optional<std::string> jump = std::nullopt) const {
    Host h;
    h.alias = alias;
    h.host = sshd_->host();
    h.port = static_cast<std::uint16_t>(sshd_->port());
    h.user = sshd_->user();
    h.jump = std::move(jump);
    return h;
  }

  // Adds or replaces saved hosts as they stand (no checks: cycles are allowed here).
  void save(std::vector<Host> hosts) const {
    auto r = rewrite_hosts(open_host_store(data_dir()), [&](std::vector<Host>& saved) -> Result<void> {
      for (auto& h : hosts) {
        std::erase_if(saved, [&](const Host& s) { return s.alias == h.alias; });
        saved.push_back(h);
      }
      return {};
    });
    if (!r) throw std::runtime_error(r.error().message);
  }

  // The connector counts calls; `fail_from` makes the calls from that number on fail.
  PoolConnector connector(asio::any_io_executor ex) {
    return [this, ex](const Host& host, PooledConnectionPtr hop) -> asio::awaitable<Result<PooledConnectionPtr>> {
      int n = ++connects_;
      if (fail_from_ > 0 && n >= fail_from_) return failing_connect(host.alias);
      return connect_to_test_sshd(host, std::move(hop), sshd_->user_key(), ex);
    };
  }

  std::shared_ptr<ConnectionPool> pool(asio::any_io_executor ex) {
    return std::make_shared<ConnectionPool>(PoolOptions{
        .data_dir = data_dir(),
        .connector = connector(ex),
        .blocking = blocking_.get_executor(),
        .log = [this](std::string_view name, JsonValue fields) {
          std::lock_guard lock(mutex_);
          events_.push_back({std::string(name), std::move(fields)});
        }});
  }

  std::vector<CapturedEvent> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  int connects() const { return connects_; }
  void fail_connects_from(int n) { fail_from_ = n; }

 private:
  static asio::awaitable<Result<PooledConnectionPtr>> failing_connect(std::string alias) {
    co_return fail(ErrorCode::Auth, "authentication failed for " + alias, "run `pelk host test`");
  }

  // A channel open without a limit of its own waits up to the hang limit for the server on this
  // machine, unless the test set another.
  ScopedEnv channel_open_{"PELK_CHANNEL_OPEN_SECS", env_or("PELK_CHANNEL_OPEN_SECS", hang_limit_secs())};
  std::unique_ptr<Sshd> sshd_;
  TempDir home_{"pelk-pool"};
  asio::thread_pool blocking_{1};  // the host store is read and written here
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  std::atomic<int> connects_{0};
  std::atomic<int> fail_from_{0};
};

// Saves the host "web", acquires its pooled connection and runs `body` with the pool and it;
// the coroutine runs on a strand, `ex`.
using WebBody = std::function<asio::awaitable<void>(asio::any_io_executor ex, std::shared_ptr<ConnectionPool> pool,
                                                    PooledConnectionPtr web)>;
inline void run_with_web(PoolBench& bench, const WebBody& body) {
  bench.save({bench.host("web")});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    auto web = co_await pool->acquire("web");
    EXPECT_TRUE(web) << (web ? "" : web.error().message);
    if (!web) co_return false;
    auto body_executor = co_await asio::this_coro::executor;
    co_await body(body_executor, pool, *web);
    co_return true;
  });
}

// Ends the connection's session and waits until it is over.
inline asio::awaitable<void> end_session(const PooledConnectionPtr& conn) {
  conn->handle->close();
  co_await conn->handle->wait_closed();
}

inline std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace pelk::test
