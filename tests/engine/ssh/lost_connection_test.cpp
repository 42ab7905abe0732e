// A connection that dies or hangs fails every pending operation with the session's error.
#include <signal.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "engine/ssh/connection.h"
#include "engine/ssh/session_owner.h"
#include "engine/ssh/ssh_test_util.h"

namespace pelk::ssh::test {
namespace {

TEST(SshLostConnection, AKilledServerFailsEveryPendingOperation) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    ConnectOptions o = options_for(*sshd, io);
    o.keepalive_interval = std::chrono::milliseconds(0);  // the loss alone must be noticed
    auto conn = co_await login(*sshd, o);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto sleeper = co_await (*conn)->exec("echo started; sleep 60");
    EXPECT_TRUE(sleeper);
    auto first = co_await sleeper->read();
    EXPECT_TRUE(first && first->data == "started\n");
    auto writer = co_await (*conn)->exec("sleep 60");
    EXPECT_TRUE(writer);

    // Park a read and a write that cannot finish (the sleeper reads no stdin: its window shuts).
    std::optional<Result<ChannelEvent>> read;
    std::optional<Result<void>> write;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { read = co_await sleeper->read(); }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { write = co_await writer->write(std::string(8 << 20, 'x')); },
                   asio::detached);
    co_await pelk::test::sleep_for(100ms);
    EXPECT_FALSE(read);
    EXPECT_FALSE(write);

    EXPECT_GT(sshd->signal_sessions(SIGKILL), 0);
    co_await (*conn)->wait_closed();
    while (!read || !write) co_await pelk::test::sleep_for(5ms);
    EXPECT_FALSE(*read);
    EXPECT_FALSE(*write);
    if (!*read) {
      EXPECT_EQ(read->error().code, ErrorCode::SessionClosed) << read->error().message;
    }
    if (!*write) {
      EXPECT_EQ(write->error().code, ErrorCode::SessionClosed) << write->error().message;
    }
    EXPECT_TRUE((*conn)->closed());
    EXPECT_TRUE(sleeper->closed());
    auto reason = (*conn)->close_reason();
    EXPECT_TRUE(reason);
    if (reason) {
      EXPECT_TRUE(reason->message.starts_with("ssh: ")) << reason->message;
    }
    // Later operations fail at once with the same error.
    auto late = co_await (*conn)->open_session();
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().code, ErrorCode::SessionClosed);
    }
    auto again = co_await sleeper->read();
    EXPECT_FALSE(again);
    co_return true;
  });
}

TEST(SshLostConnection, AServerThatHangsIsDroppedAfterUnansweredKeepalives) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    // Idle but answering keepalives: still there after many of them were answered. Only a
    // server silent for the whole hang limit counts as hanging: a loaded machine may leave sshd
    // unscheduled for seconds.
    ConnectOptions patient = options_for(*sshd, io);
    patient.keepalive_interval = std::chrono::milliseconds(20);
    patient.keepalive_count_max =
        static_cast<int>(std::chrono::milliseconds(pelk::test::kHangLimit) / patient.keepalive_interval);
    auto idle = co_await login(*sshd, patient);
    EXPECT_TRUE(idle);
    if (!idle) co_return false;
    // Nothing is asked of the idle connection: each new byte from the server answers a keepalive.
    for (int answered = 0; answered < 5; ++answered) {
      const std::uint64_t seen = (*idle)->traffic().bytes_in;
      EXPECT_TRUE(co_await pelk::test::eventually([&] { return (*idle)->traffic().bytes_in > seen; }));
    }
    EXPECT_FALSE((*idle)->closed());
    auto r = co_await run(**idle, "echo alive");
    EXPECT_TRUE(r && r->out == "alive\n") << (r ? r->out : r.error().message);

    // Short enough for a quick test; before the server is stopped only the login and the exec
    // request could be silent that long, which would take a machine far busier than any test run.
    ConnectOptions strict = options_for(*sshd, io);
    strict.keepalive_interval = std::chrono::milliseconds(1000);
    strict.keepalive_count_max = 3;
    auto conn = co_await login(*sshd, strict);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto pending = co_await (*conn)->exec("sleep 60");
    EXPECT_TRUE(pending);
    if (!pending) co_return false;
    EXPECT_GT(sshd->signal_sessions(SIGSTOP), 0);
    auto ev = co_await pending->read();
    EXPECT_FALSE(ev);
    if (!ev) {
      EXPECT_EQ(ev.error().code, ErrorCode::Timeout);
      EXPECT_TRUE(ev.error().message.starts_with("ssh: keepalive timeout")) << ev.error().message;
    }
    EXPECT_TRUE((*conn)->closed());
    sshd->signal_sessions(SIGKILL);
    co_return true;
  });
}

TEST(SshLostConnection, ChannelCallsThatArriveJustAfterTheLossAreAnswered) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto ch = co_await (*conn)->exec("sleep 60");
    EXPECT_TRUE(ch);
    if (!ch) co_return false;
    // The owner notices the loss while the channel's users are already on their way: their
    // calls reach it after the session failed and before its cleanup (a pump that saw its read
    // fail and closes the channel, say). Holding the owner strand lines them up exactly there.
    std::promise<void> gate;
    (*conn)->owner().post([opened = gate.get_future().share()](SessionOwner&) { opened.wait(); });
    (*conn)->owner().post([](SessionOwner& o) { o.fail_session(Error{ErrorCode::Connect, "ssh: lost", std::nullopt}); });
    std::optional<Result<void>> closed, written, eof, env;
    auto ex = co_await asio::this_coro::executor;
    // Spawned on this strand, each runs at once up to its post to the owner.
    asio::co_spawn(ex, [&, c = *ch]() mutable -> asio::awaitable<void> { closed = co_await c.close(); }, asio::detached);
    asio::co_spawn(ex, [&, c = *ch]() mutable -> asio::awaitable<void> { written = co_await c.write("x"); },
                   asio::detached);
    asio::co_spawn(ex, [&, c = *ch]() mutable -> asio::awaitable<void> { eof = co_await c.send_eof(); }, asio::detached);
    asio::co_spawn(ex, [&, c = *ch]() mutable -> asio::awaitable<void> { env = co_await c.set_env("A", "b"); },
                   asio::detached);
    gate.set_value();
    co_await (*conn)->wait_closed();
    // Answered at once when right; the bound only keeps a lost reply from hanging the suite.
    co_await pelk::test::eventually([&] { return closed && written && eof && env; });
    EXPECT_TRUE(closed && *closed);
    for (auto* r : {&written, &eof, &env}) {
      EXPECT_TRUE(*r && !**r);
      if (*r && !**r) {
        EXPECT_EQ((*r)->error().code, ErrorCode::SessionClosed) << (*r)->error().message;
      }
    }
    co_return true;
  });
}

TEST(SshLostConnection, AnAbandonedWaitLosesNothing) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    // The server runs on this machine: the command waits for a file the test makes once the
    // read was given up, so nothing can arrive in time for that read.
    pelk::test::TempDir tmp;
    const auto go = tmp / "go";
    const std::string command = "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo late";
    auto ch = co_await (*conn)->exec(command);
    EXPECT_TRUE(ch);
    if (!ch) co_return false;
    // The caller gives up on the read (a deadline raced against it)...
    auto raced = co_await (ch->read() || pelk::test::sleep_for(20ms));
    EXPECT_EQ(raced.index(), 1u);
    tmp.write("go", "");
    // ...and the output is still there for the next read.
    auto rest = co_await collect(*ch);
    EXPECT_TRUE(rest && rest->out == "late\n");
    EXPECT_FALSE((*conn)->closed());
    co_return true;
  });
}

TEST(SshLostConnection, DroppingTheLastHandleEndsTheSessionOnTheServer) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    {
      auto conn = co_await login(*sshd, io);
      EXPECT_TRUE(conn);
      if (!conn) co_return false;
      auto r = co_await run(**conn, "true");
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
    }
    // sshd logs the disconnect once our side has let go.
    co_await pelk::test::eventually(
        [&] {
          const std::string log = sshd->log();
          return log.find("Received disconnect") != std::string::npos ||
                 log.find("Disconnected from") != std::string::npos;
        },
        std::chrono::milliseconds(10));
    EXPECT_TRUE(sshd->log().find("Received disconnect") != std::string::npos ||
                sshd->log().find("Disconnected from") != std::string::npos)
        << sshd->log();
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::ssh::test
