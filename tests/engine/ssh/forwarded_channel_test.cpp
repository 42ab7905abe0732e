// Channels the server opens for a remote forward: handed to the connection's handler with the
// address and port the server accepted on, or refused when the connection has none.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/ssh/ssh_test_util.h"
#include "support/held_port.h"
#include "support/tcp_peers.h"

namespace pelk::ssh::test {
namespace {

struct Seen {
  std::mutex mutex;
  std::vector<IncomingChannel> channels;
};

// Echoes one channel back to its sender, then closes it.
asio::awaitable<void> echo(Channel ch) {
  for (;;) {
    auto ev = co_await ch.read();
    if (!ev) co_return;
    if (ev->kind == ChannelEvent::Kind::Stdout) {
      auto writing = ch.write(ev->data);
      auto w = co_await std::move(writing);
      if (!w) co_return;
    } else if (ev->kind == ChannelEvent::Kind::Eof) {
      co_await ch.send_eof();
      co_await ch.close();
    } else if (ev->kind == ChannelEvent::Kind::Closed) {
      co_return;
    }
  }
}

// Keeps every channel the connection is handed in `seen` and echoes it.
void echo_channels(Connection& conn, std::shared_ptr<Seen> seen) {
  conn.on_forwarded_channel([seen](IncomingChannel in) {
    Channel ch = in.channel;
    auto ex = in.executor;
    {
      std::lock_guard lock(seen->mutex);
      seen->channels.push_back(std::move(in));
    }
    asio::co_spawn(ex, echo(std::move(ch)), asio::detached);
  });
}

// Runs a blocking client on a thread of its own and waits for its answer without blocking the run time.
asio::awaitable<std::string> client_round_trip(int port, std::string text) {
  std::string answer = "<not run>";
  std::atomic<bool> done{false};
  std::thread t([&] {
    pelk::test::TcpClient c;
    if (c.connect(port)) {
      c.send(text);
      c.shutdown_write();
      answer = c.read_all();
    } else {
      answer = "<refused>";
    }
    done = true;
  });
  while (!done) co_await pelk::test::sleep_for(10ms);
  t.join();
  co_return answer;
}

TEST(SshForwardedChannels, TheHandlerGetsEachChannelWithItsAddressAndWithoutOneTheServerIsRefused) {
  auto sshd = Sshd::start();
  pelk::test::ReservedPort held, other_held;
  const int port = held.port();
  const int other = other_held.port();
  auto seen = std::make_shared<Seen>();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    echo_channels(**conn, seen);
    auto forwarding = (*conn)->tcpip_forward("127.0.0.1", static_cast<std::uint16_t>(port));
    auto bound = co_await std::move(forwarding);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    for (int round = 0; round < 2; ++round) {
      auto trip = client_round_trip(port, "ping " + std::to_string(round));
      auto answer = co_await std::move(trip);
      EXPECT_EQ(answer, "ping " + std::to_string(round));
    }
    {
      // Each names where the server accepted it and who connected there.
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->channels.size(), 2u);
      for (const auto& in : seen->channels) {
        EXPECT_EQ(in.address, "127.0.0.1");
        EXPECT_EQ(in.port, static_cast<std::uint32_t>(port));
        EXPECT_EQ(in.originator, "127.0.0.1");
        EXPECT_NE(in.originator_port, 0u);
      }
    }

    // A connection nobody told where its channels go refuses them and stays up.
    auto bare = co_await login(*sshd, io);
    EXPECT_TRUE(bare);
    if (!bare) co_return false;
    auto forwarding_other = (*bare)->tcpip_forward("127.0.0.1", static_cast<std::uint16_t>(other));
    auto listening = co_await std::move(forwarding_other);
    EXPECT_TRUE(listening);
    auto refusing = client_round_trip(other, "nobody home");
    auto refused = co_await std::move(refusing);
    EXPECT_EQ(refused, "");
    auto running = run(**bare, "echo alive");
    auto still = co_await std::move(running);
    EXPECT_TRUE(still && still->out == "alive\n");
    EXPECT_FALSE((*conn)->closed());
    {
      std::lock_guard lock(seen->mutex);
      seen->channels.clear();  // their handles hold the connection
    }
    (*conn)->close();
    (*bare)->close();
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::ssh::test
