#include "engine/ssh/pool_channel.h"

#include <signal.h>

#include <atomic>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/ssh/pool_test_util.h"
#include "support/scoped_env.h"

namespace pelk::test {
namespace {

// Each connection of the test server carries at most two session channels.
SshdOptions two_sessions() { return SshdOptions{.extra_config = {"MaxSessions 2"}}; }

asio::awaitable<std::uint64_t> conns_of(ConnectionPool& pool) {
  auto rows = co_await pool.list();
  co_return rows.size() == 1 ? rows[0].conns : 0;
}

TEST(PoolChannels, RefusedChannelsOverflowOntoAChainOfAtMostEight) {
  PoolBench bench(two_sessions());
  run_with_web(bench, [&](asio::any_io_executor, std::shared_ptr<ConnectionPool> pool,
                          PooledConnectionPtr conn) -> asio::awaitable<void> {
    std::vector<ssh::Channel> held;
    for (int i = 0; i < 2; ++i) {
      auto ch = co_await open_session_channel(conn);
      EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
      if (ch) held.push_back(std::move(*ch));
    }
    EXPECT_EQ(co_await conns_of(*pool), 1u);
    auto third = co_await open_session_channel(conn);
    EXPECT_TRUE(third);
    if (third) held.push_back(std::move(*third));
    EXPECT_EQ(co_await conns_of(*pool), 2u);
    EXPECT_EQ(bench.connects(), 2);

    // Fill the chain: 8 connections of 2 channels each.
    while (held.size() < 16) {
      auto ch = co_await open_session_channel(conn);
      EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
      if (!ch) co_return;
      held.push_back(std::move(*ch));
    }
    EXPECT_EQ(co_await conns_of(*pool), 8u);
    EXPECT_EQ(bench.connects(), 8);
    // Chained connections are not pooled themselves: one connect event.
    EXPECT_EQ(bench.events("connect").size(), 1u);

    auto full = co_await open_session_channel(conn);
    EXPECT_FALSE(full);
    if (!full) {
      EXPECT_EQ(full.error().code, ErrorCode::Busy);
      EXPECT_EQ(full.error().message,
                "'web' refuses more channels: 8 connections are open and each is full (sshd MaxSessions)");
      EXPECT_EQ(full.error().hint,
                "close idle sessions (`pelk session list`, `session close`) or let running jobs finish, then retry");
    }
    EXPECT_EQ(bench.connects(), 8);

    // The channels work: one on the last connection of the chain runs a command.
    auto& last = held.back();
    auto started = co_await last.exec("echo chained");
    EXPECT_TRUE(started);
  });
}

TEST(PoolChannels, TwoRequestsOverflowingTogetherMakeOneConnection) {
  PoolBench bench(two_sessions());
  run_with_web(bench, [&](asio::any_io_executor ex, std::shared_ptr<ConnectionPool> pool,
                          PooledConnectionPtr conn) -> asio::awaitable<void> {
    std::vector<ssh::Channel> held;
    for (int i = 0; i < 2; ++i) {
      auto ch = co_await open_session_channel(conn);
      if (ch) held.push_back(std::move(*ch));
    }
    EXPECT_EQ(held.size(), 2u);
    std::vector<Result<ssh::Channel>> got;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          ex, [&, c = conn]() -> asio::awaitable<void> { got.push_back(co_await open_session_channel(c)); },
          asio::detached);
    }
    co_await eventually([&] { return got.size() >= 2; });
    EXPECT_EQ(got.size(), 2u);
    for (const auto& g : got) EXPECT_TRUE(g) << (g ? "" : g.error().message);
    EXPECT_EQ(bench.connects(), 2);
    EXPECT_EQ(co_await conns_of(*pool), 2u);
  });
}

TEST(PoolChannels, ADeadPooledConnectionGetsAChainedOneUntilTheNextAcquire) {
  PoolBench bench;
  run_with_web(bench, [&](asio::any_io_executor, std::shared_ptr<ConnectionPool> pool,
                          PooledConnectionPtr conn) -> asio::awaitable<void> {
    co_await end_session(conn);
    auto ch = co_await open_session_channel(conn);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
    EXPECT_EQ(bench.connects(), 2);
    EXPECT_TRUE(conn->next && !conn->next->closed() && conn->next->index == 1);
    // The pool's own entry is replaced only now.
    auto fresh = co_await pool->acquire("web");
    EXPECT_TRUE(fresh && fresh->get() != conn.get());
    auto connects = bench.events("connect");
    EXPECT_EQ(connects.size(), 2u);
    if (connects.size() == 2) {
      EXPECT_EQ(connects[1].fields["replaced"], true);
    }
  });
}

TEST(PoolChannels, WithoutAReconnectThunkARefusalIsAConnectError) {
  PoolBench bench(SshdOptions{.extra_config = {"MaxSessions 1"}});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    // A connection made outside the pool.
    auto conn = co_await connect_to_test_sshd(bench.host("web"), nullptr, bench.sshd().user_key(), io.get_executor());
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto first = co_await open_session_channel(*conn);
    EXPECT_TRUE(first);
    auto second = co_await open_session_channel(*conn);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().code, ErrorCode::Connect);
      EXPECT_TRUE(second.error().message.starts_with("open channel on 'web': ")) << second.error().message;
      EXPECT_FALSE(second.error().message.starts_with("open channel on 'web': ssh: ")) << second.error().message;
      EXPECT_FALSE(second.error().hint);
    }
    co_return true;
  });
}

TEST(PoolChannels, AFailedChainedConnectIsTheCallersError) {
  PoolBench bench(SshdOptions{.extra_config = {"MaxSessions 1"}});
  run_with_web(bench, [&](asio::any_io_executor, std::shared_ptr<ConnectionPool>,
                          PooledConnectionPtr conn) -> asio::awaitable<void> {
    auto first = co_await open_session_channel(conn);
    EXPECT_TRUE(first);
    bench.fail_connects_from(2);
    auto second = co_await open_session_channel(conn);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error(), (Error{ErrorCode::Auth, "authentication failed for web", "run `pelk host test`"}));
    }
    EXPECT_FALSE(conn->next);
  });
}

// The stopped server processes go on however the test ends, so none is left behind.
struct ResumeServer {
  Sshd& sshd;
  ~ResumeServer() { sshd.signal_sessions(SIGCONT); }
};

// A server that stops answering (its processes stopped) costs a channel open the call's limit, or
// the fixed bound, not the keepalives' minutes (30 s x 4 here, past the hang limit). Its connection
// is retired, not closed: the next acquire connects anew, while a request that holds the old one (a
// command running on another channel of it) carries on once the server answers again, and may
// still open channels there.
TEST(PoolChannels, AServerThatStopsAnsweringHasItsConnectionRetiredAtTheBound) {
  struct Case {
    std::string name;
    std::string fixed_secs;                      // PELK_CHANNEL_OPEN_SECS
    std::optional<std::chrono::seconds> limit;  // the call's own, from the start of the open
    std::string message;
  };
  const Case cases[] = {
      {"the call's limit", "600", std::chrono::seconds(3), "host web did not answer opening a channel within 3s"},
      {"no limit: the fixed bound", "4", std::nullopt, "host web did not answer opening a channel within 4s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fixed("PELK_CHANNEL_OPEN_SECS", c.fixed_secs);
    PoolBench bench;
    ResumeServer resume{bench.sshd()};
    TempDir files{"pelk-stall"};
    const std::filesystem::path go = files / "go";
    std::optional<Error> opened_error;
    // What the other request's command printed, how it ended, and whether its reading is over.
    std::string other_out;
    std::optional<std::uint32_t> other_status;
    std::optional<Error> other_error;
    std::atomic<bool> other_done{false};
    bool fresh_ran = false;
    bool kept_open = false;
    bool reopened = false;
    run_with_web(bench, [&](asio::any_io_executor ex, std::shared_ptr<ConnectionPool> pool,
                            PooledConnectionPtr conn) -> asio::awaitable<void> {
      // Another request's command, silent until the test lets it finish.
      auto busy = co_await open_session_channel(conn);
      EXPECT_TRUE(busy) << (busy ? "" : busy.error().message);
      if (!busy) co_return;
      std::string command = "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo kept";
      auto starting = busy->exec(command);
      auto started = co_await std::move(starting);
      EXPECT_TRUE(started);
      asio::co_spawn(
          ex,
          [&, ch = *busy]() mutable -> asio::awaitable<void> {
            for (;;) {
              auto event = co_await ch.read();
              if (!event) {
                other_error = event.error();
                break;
              }
              if (event->kind == ssh::ChannelEvent::Kind::Stdout) other_out += event->data;
              if (event->kind == ssh::ChannelEvent::Kind::ExitStatus) other_status = event->exit_status;
              if (event->kind == ssh::ChannelEvent::Kind::Closed) break;
            }
            other_done = true;
          },
          asio::detached);

      EXPECT_GT(bench.sshd().signal_sessions(SIGSTOP), 0);
      async::Deadline deadline;
      if (c.limit) deadline = async::Clock::now() + *c.limit;
      auto opened = co_await open_session_channel(conn, deadline);
      EXPECT_FALSE(opened);
      if (opened) co_return;
      opened_error = opened.error();
      EXPECT_FALSE(conn->closed());

      // Retired before the call answered: the pool hands out a new connection, whose server answers.
      auto acquiring = pool->acquire("web");
      auto fresh = co_await std::move(acquiring);
      EXPECT_TRUE(fresh && fresh->get() != conn.get()) << (fresh ? "the same connection" : fresh.error().message);
      if (!fresh) co_return;
      auto channel = co_await open_session_channel(*fresh);
      EXPECT_TRUE(channel) << (channel ? "" : channel.error().message);
      if (!channel) co_return;
      auto running = channel->exec("true");
      auto ran = co_await std::move(running);
      fresh_ran = static_cast<bool>(ran);

      // The server comes back: the held connection goes on where it stopped.
      EXPECT_GT(bench.sshd().signal_sessions(SIGCONT), 0);
      files.write("go", "");
      co_await eventually([&] { return other_done.load(); });
      kept_open = !conn->closed();
      auto again = co_await open_session_channel(conn);
      EXPECT_TRUE(again) << (again ? "" : again.error().message);
      if (!again) co_return;
      auto rerunning = again->exec("true");
      auto reran = co_await std::move(rerunning);
      reopened = static_cast<bool>(reran);
    });
    ASSERT_TRUE(opened_error);
    EXPECT_EQ(opened_error->code, ErrorCode::Timeout);
    EXPECT_EQ(opened_error->message, c.message);
    EXPECT_EQ(opened_error->hint,
              "retry: the next call connects anew; `pelk host test web` tells whether the host answers");
    EXPECT_TRUE(other_done);
    EXPECT_FALSE(other_error) << other_error->message;
    EXPECT_EQ(other_out, "kept\n");
    EXPECT_EQ(other_status, std::optional<std::uint32_t>(0));
    EXPECT_TRUE(fresh_ran);
    EXPECT_TRUE(kept_open);
    EXPECT_TRUE(reopened);
    auto connects = bench.events("connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].fields["replaced"], true);
  }
}

}  // namespace
}  // namespace pelk::test
