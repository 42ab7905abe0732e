/*
 * Runs SSH channels against a real sshd: commands side by side, bulk transfers both ways, exit
 * reports, a pty shell, direct-tcpip and the session limit. Tests start a server, enter a
 * coroutine through run_io, log in, and open their channels on that one connection, so a fault in
 * one channel can show up in another or in the connection itself. Channel output is consumed as
 * events until Closed, either in a hand-written loop or by collect. Checks inside the coroutines
 * are EXPECT plus an explicit co_return, because gtest's ASSERT macros expand to a plain return,
 * which a coroutine may not contain.
 */
#include "engine/ssh/channel.h"

#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "engine/ssh/ssh_test_util.h"
#include "support/held_port.h"

namespace pelk::ssh::test {
namespace {

// Gives 64 lowercase hex digits, the form sha256sum prints, so a result can be compared with the
// first 64 characters of that tool's output line.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Overlap is proved by a barrier rather than by timing. Every run also has its own stdout, stderr
// and exit code, so data delivered to the wrong channel shows up as a mismatch.
TEST(SshChannel, EightExecsOnOneConnectionRunSideBySide) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    // EXPECT_TRUE records a failure and carries on, so this check is what keeps `**conn` below
    // from reading a failed result.
    if (!conn) co_return false;
    constexpr int kRuns = 8;
    pelk::test::TempDir started;
    std::vector<std::string> commands;
    // Each command waits until all have started: they finish only when they ran in parallel.
    for (int i = 0; i < kRuns; ++i) {
      // The arguments are positional: {1}, the barrier, runs first, and {0} is the run's index.
      // Run 3 ends with `echo 3; echo err3 >&2; exit 3`.
      commands.push_back(fmt::format("{1}; echo {0}; echo err{0} >&2; exit {0}", i,
                                     barrier_command(started.path(), i, kRuns)));
    }
    auto results = co_await run_side_by_side(**conn, commands);
    for (int i = 0; i < kRuns; ++i) {
      const auto& r = results[i];
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      if (!r) continue;
      std::istringstream lines(r->out);
      int seen_started = 0;
      std::string echoed;
      // The first word is the number the barrier command prints, the second the run's own echo:
      // run 3 must give 8, then 3.
      lines >> seen_started >> echoed;
      EXPECT_EQ(seen_started, kRuns) << "run " << i;
      EXPECT_EQ(echoed, std::to_string(i));
      EXPECT_EQ(r->err, fmt::format("err{}\n", i));
      EXPECT_EQ(r->status, static_cast<std::uint32_t>(i));
      EXPECT_TRUE(r->eof);
    }
    co_return true;
  });
}

// Checks every byte by size and hash, once at 50 MiB with an eager reader and once at 8 MiB with
// one that falls behind.
TEST(SshChannel, FiftyMegabytesOfOutputArriveIntact) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    struct Case {
      std::size_t bytes;
      bool slow_reader;  // lets the inbox fill so libssh holds data back
    };
    // No SCOPED_TRACE across co_await: gtest keeps traces per thread, and a coroutine may
    // resume on another one.
    for (Case c : {Case{50u << 20, false}, Case{8u << 20, true}}) {
      // The random bytes go to a file first so that the same data can be hashed and then sent. The
      // hash travels on stderr and the data on stdout, so one channel carries both the payload and
      // its expected digest.
      auto ch = co_await (*conn)->exec(fmt::format(
          "f=$(mktemp); head -c {} /dev/urandom > $f; sha256sum < $f >&2; cat $f; rm -f $f", c.bytes));
      EXPECT_TRUE(ch);
      if (!ch) co_return false;
      // Nothing reads during this pause while the command already sends, so the backlog exists
      // before the first read.
      if (c.slow_reader) co_await pelk::test::sleep_for(1500ms);
      std::string out, err;
      // Stdout and stderr events may come in any mix, so each stream is gathered separately. Other
      // kinds, such as the exit status, are passed over, and only an error or Closed ends the
      // loop.
      for (int reads = 0;; ++reads) {
        auto ev = co_await ch->read();
        EXPECT_TRUE(ev) << (ev ? "" : ev.error().message);
        if (!ev || ev->kind == ChannelEvent::Kind::Closed) break;
        if (ev->kind == ChannelEvent::Kind::Stdout) out += ev->data;
        if (ev->kind == ChannelEvent::Kind::Stderr) err += ev->data;
        // Pauses on reads 0, 16, 32 and so on, which keeps the reader behind without sleeping on
        // every event.
        if (c.slow_reader && reads % 16 == 0) co_await pelk::test::sleep_for(5ms);
      }
      EXPECT_EQ(out.size(), c.bytes) << "slow reader: " << c.slow_reader;
      EXPECT_EQ(err.substr(0, 64), sha256_hex(out)) << "slow reader: " << c.slow_reader;
      // This is the status of the last command, `rm`, so it does not vouch for the transfer; the
      // size and hash above do.
      EXPECT_EQ(ch->exit_status(), 0u);
    }
    co_return true;
  });
}

// sshd sends the exit status when the command's process ends, while output written by others
// (here a background writer) is still on its way. A reader that is slow while the status arrives
// makes libssh hold output back and the status wait behind it; when the reader speeds up the held
// output is taken in one go, and the status must still come before the EOF and the close.
TEST(SshChannel, ExitStatusArrivingBehindHeldBackOutputIsKept) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    constexpr std::size_t kBytes = 16000000;
    // Whether the status lands behind held output depends on timing, so the scenario is repeated
    // on the same connection, with a new channel each round.
    for (int round = 0; round < 6; ++round) {
      // The background `head` inherits the shell's stdout and can go on writing after the shell
      // has exited with 7, so the status may be sent before the last output.
      auto ch = co_await (*conn)->exec(fmt::format("head -c {} /dev/zero & sleep 0.1; exit 7", kBytes));
      EXPECT_TRUE(ch);
      if (!ch) co_return false;
      // The slow phase outlasts the shell's 0.1 s of sleep, so the exit normally falls inside it;
      // after that the loop reads at full speed.
      const auto slow_until = std::chrono::steady_clock::now() + 250ms;
      std::size_t bytes = 0;
      std::optional<std::uint32_t> status;
      bool eof = false;
      for (;;) {
        auto ev = co_await ch->read();
        EXPECT_TRUE(ev) << (ev ? "" : ev.error().message);
        if (!ev || ev->kind == ChannelEvent::Kind::Closed) break;
        if (ev->kind == ChannelEvent::Kind::Stdout) bytes += ev->data.size();
        if (ev->kind == ChannelEvent::Kind::ExitStatus) status = ev->exit_status;
        if (ev->kind == ChannelEvent::Kind::Eof) eof = true;
        if (std::chrono::steady_clock::now() < slow_until) co_await pelk::test::sleep_for(20ms);
      }
      EXPECT_EQ(bytes, kBytes) << "round " << round;
      // The value comes from the ExitStatus event, not from the channel's accessor. If Closed
      // arrives without that event before it, the optional stays empty and this fails.
      EXPECT_EQ(status, 7u) << "round " << round;
      EXPECT_TRUE(eof) << "round " << round;
    }
    co_return true;
  });
}

TEST(SshChannel, UploadsArriveWholeWhileTheServerWindowOpensAndShuts) {
  auto sshd = Sshd::start();
  std::string data;
  data.reserve(24u << 20);
  // A xorshift generator with a fixed seed yields the same bytes on every run. The seed must not
  // be zero, since the shifts and xors would then produce zeros forever.
  std::uint64_t x = 88172645463325252ull;
  // Each step appends 8 bytes and 24 MiB is a multiple of 8, so the loop ends at exactly 25165824
  // bytes, after 3145728 steps.
  while (data.size() < (24u << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    data.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto ex = co_await asio::this_coro::executor;
    // Two uploads at once on one connection: a byte count and a hash.
    std::optional<Result<Ran>> counted, hashed;
    // Filling `into` is the signal that an upload is over, so both ways out of the coroutine set
    // it; the polling loop below would otherwise never end. `command` is taken by value because
    // the coroutine runs on after the call that created it.
    auto upload = [&](std::string command, std::optional<Result<Ran>>& into) -> asio::awaitable<void> {
      auto ch = co_await (*conn)->exec(command);
      if (!ch) {
        into = fail(ch.error());
        co_return;
      }
      // Sends 24 pieces of 1 MiB each.
      for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
        auto w = co_await ch->write(data.substr(off, 1 << 20));
        EXPECT_TRUE(w) << (w ? "" : w.error().message);
      }
      // `wc` and `sha256sum` print only once their input ends, so collecting the result before
      // sending EOF would wait forever.
      auto eof = co_await ch->send_eof();
      EXPECT_TRUE(eof);
      into = co_await collect(*ch);
    };
    // Detached coroutines hand nothing back, so the results come through the two optionals, which
    // live in this frame until both are set.
    asio::co_spawn(ex, upload("wc -c", counted), asio::detached);
    asio::co_spawn(ex, upload("sha256sum", hashed), asio::detached);
    while (!counted || !hashed) co_await pelk::test::sleep_for(20ms);
    EXPECT_TRUE(*counted && *hashed);
    // The first `*` opens the optional, known to be set after the wait; the test is then on the
    // Result inside it.
    if (!*counted || !*hashed) co_return false;
    EXPECT_EQ((**counted).out, std::to_string(data.size()) + "\n");
    EXPECT_EQ((**hashed).out.substr(0, 64), sha256_hex(data));
    co_return true;
  });
}

TEST(SshChannel, ReportsExitSignalsAndRefusedWrites) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    // `$$` is the shell's own process id, so the shell kills itself after the echo. A process
    // ended by a signal has no exit code, hence the empty status below.
    auto r = co_await run(**conn, "echo before; kill -TERM $$");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->out, "before\n");
    EXPECT_EQ(r->signal, "TERM");
    EXPECT_FALSE(r->status);

    auto ch = co_await (*conn)->exec("true");
    EXPECT_TRUE(ch);
    auto done = co_await collect(*ch);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ch->closed());
    EXPECT_EQ(ch->exit_status(), 0u);
    // The channel has already been read to its close, so this write has to fail; the result is
    // checked further down, next to the proof that the connection survived.
    auto late = co_await ch->write("too late");
    // A refused request is the server's answer, not the end of the connection.
    auto sub = co_await (*conn)->open_session();
    EXPECT_TRUE(sub);
    if (sub) {
      auto refused = co_await sub->subsystem("no-such-subsystem");
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(refused.error().code, ErrorCode::Remote);
      }
    }
    EXPECT_FALSE((*conn)->closed());
    EXPECT_FALSE(late);
    // Reading past the end keeps answering Closed.
    auto again = co_await ch->read();
    EXPECT_TRUE(again && again->kind == ChannelEvent::Kind::Closed);
    co_return true;
  });
}

TEST(SshChannel, APtyShellEchoesWhatIsTypedAndFollowsTheWindowSize) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto ch = co_await (*conn)->open_session();
    EXPECT_TRUE(ch);
    if (!ch) co_return false;
    EXPECT_TRUE(co_await ch->request_pty("xterm", 80, 24));
    EXPECT_TRUE(co_await ch->shell());
    std::string screen;
    // Searches everything received so far, so text split over several events is still found. It
    // also means a needle must not have appeared on the screen earlier, or the wait ends at once.
    auto wait_for = [&](std::string needle) -> asio::awaitable<bool> {
      while (screen.find(needle) == std::string::npos) {
        auto ev = co_await ch->read();
        if (!ev || ev->kind == ChannelEvent::Kind::Closed) co_return false;
        screen += ev->data;
      }
      co_return true;
    };
    // The terminal echoes the typed line with `$((6*7))` unexpanded, so "typed-42" can only come
    // from the shell having run it.
    EXPECT_TRUE(co_await ch->write("echo typed-$((6*7))\n"));
    EXPECT_TRUE(co_await wait_for("typed-42"));
    EXPECT_TRUE(co_await ch->window_change(101, 33));
    EXPECT_TRUE(co_await ch->write("stty size\n"));
    // window_change takes columns then rows, while `stty size` prints rows first: 101 by 33 reads
    // back as "33 101".
    EXPECT_TRUE(co_await wait_for("33 101"));
    EXPECT_TRUE(co_await ch->write("exit 3\n"));
    auto rest = co_await collect(*ch);
    EXPECT_TRUE(rest);
    EXPECT_EQ(ch->exit_status(), 3u);
    co_return true;
  });
}

// Runs until the acceptor is closed: the pending accept then reports an error through `ec` instead
// of throwing, and the loop returns. The acceptor is held by reference and must outlive that loop.
asio::awaitable<void> echo_server(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The lambda is passed uncalled, so co_spawn keeps it, and the socket it captured, alive for
    // as long as its coroutine runs. Calling it here would leave the coroutine with a dangling
    // capture.
    asio::co_spawn(acceptor.get_executor(), [s = std::move(sock)]() mutable -> asio::awaitable<void> {
      char buf[4096];
      for (;;) {
        std::error_code e;
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
        if (e) co_return;
        co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, e));
        if (e) co_return;
      }
    }, asio::detached);
  }
}

TEST(SshChannel, DirectTcpipReachesALocalEchoServerOrReportsTheRefusal) {
  auto sshd = Sshd::start();
  pelk::test::HeldClosedPort closed;
  const int closed_port = closed.port();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    // Port 0 lets the system pick a free port, which is read back on the next line.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io, echo_server(acceptor), asio::detached);
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto ch = co_await (*conn)->open_direct_tcpip("127.0.0.1", port);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
    if (!ch) co_return false;
    // Far larger than the echo server's 4096-byte buffer, so it returns in many pieces. The
    // repeating alphabet makes most lost or swapped pieces visible.
    std::string payload(300000, 'x');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(co_await ch->write(payload));
    std::string back;
    while (back.size() < payload.size()) {
      auto ev = co_await ch->read();
      EXPECT_TRUE(ev && ev->kind == ChannelEvent::Kind::Stdout);
      // Any other event, such as an early EOF, ends the loop, so a short echo fails the comparison
      // instead of waiting for more.
      if (!ev || ev->kind != ChannelEvent::Kind::Stdout) break;
      back += ev->data;
    }
    EXPECT_EQ(back, payload);
    EXPECT_TRUE(co_await ch->close());

    auto refused = co_await (*conn)->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(closed_port));
    EXPECT_FALSE(refused);
    if (!refused) {
      // The server could not reach the target, which is reported as Connect, unlike the Remote
      // code for a refused subsystem.
      EXPECT_EQ(refused.error().code, ErrorCode::Connect);
      EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos) << refused.error().message;
    }
    // The connection is unharmed.
    auto r = co_await run(**conn, "echo still");
    EXPECT_TRUE(r && r->out == "still\n");
    acceptor.close();
    co_return true;
  });
}

TEST(SshChannel, ServerSessionLimitGivesADistinctRefusal) {
  auto sshd = Sshd::start({.extra_config = {"MaxSessions 2"}});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await login(*sshd, io);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    // Idle sessions hold their slots (a running command would hold it past the close).
    auto a = co_await (*conn)->open_session();
    auto b = co_await (*conn)->open_session();
    EXPECT_TRUE(a && b);
    // One more than MaxSessions allows. The refusal must be recognisable as the channel's own,
    // with the connection still open afterwards.
    auto c = co_await (*conn)->open_session();
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(is_channel_refusal(c.error())) << error_display(c.error());
      EXPECT_FALSE(c.error().message.empty());
    }
    EXPECT_FALSE((*conn)->closed());
    // Closing one frees a slot (sshd frees it a little late: try a few times).
    EXPECT_TRUE(co_await a->close());
    // Starts out as an error so that the loop below makes at least one attempt.
    Result<Channel> d = fail(ErrorCode::Busy, "not yet");
    const auto give_up = std::chrono::steady_clock::now() + pelk::test::kHangLimit;
    while (!d && std::chrono::steady_clock::now() < give_up) {
      d = co_await (*conn)->open_session();
      if (!d) co_await pelk::test::sleep_for(20ms);
    }
    EXPECT_TRUE(d) << d.error().message;
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::ssh::test
