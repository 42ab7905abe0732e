/*
 * Drives socks_handshake over a real loopback connection and checks the parsed request, the bytes
 * answered and the bytes left unread. A client thread sends a row's input and collects the
 * replies, while a coroutine accepts it, runs the handshake and, on success, drains the stream.
 * The thread is joined before anything is compared. The replies sent once the destination has been
 * tried come from socks_reply and are checked separately.
 */
#include "engine/forward/socks.h"

#include <gtest/gtest.h>

#include <thread>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "support/async_run.h"
#include "support/tcp_peers.h"

namespace pelk {
namespace {

using asio::ip::tcp;
using namespace std::string_literals;

struct Case {
  const char* name;
  std::string sent;             // the client sends this, then shuts its sending side
  std::optional<SocksRequest> request;
  std::string error;            // "{peer}" stands for the client's address
  std::string replies;          // what the handshake itself answered
  std::string rest = "";        // what stays in the stream for the destination
};

// The explicit length keeps the zero byte, at which a plain C string would end.
const std::string kChosen("\x05\x00", 2);

// The s suffix keeps embedded zero bytes, and a literal is split where a following letter such as
// the e of example.org would be read as part of the hex escape. Ports are two bytes, high one
// first: 01 bb is 443 and 1f 90 is 8080. In the long user id row 43 of 300 letters remain, so
// reading stops after 257 and the request still succeeds. Input that ends inside a counted field
// reports 'early eof'; at the version byte or in a user id it reports 'End of file'.
std::vector<Case> cases() {
  return {
      {"socks5 name with data after it", "\x05\x02\x02\x00\x05\x01\x00\x03\x0b" "example.org\x01\xbbhello"s,
       SocksRequest{5, "example.org", 443}, "", kChosen, "hello"},
      {"socks5 request version not looked at", "\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s,
       SocksRequest{5, "127.0.0.1", 80}, "", kChosen},
      {"socks5 ipv6", "\x05\x01\x00\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x1f\x90"s,
       SocksRequest{5, "::1", 8080}, "", kChosen},
      {"socks5 empty name", "\x05\x01\x00\x05\x01\x00\x03\x00\x00\x16"s, SocksRequest{5, "", 22}, "", kChosen},
      {"socks5 only user/password offered", "\x05\x01\x02"s, std::nullopt,
       "socks client {peer} offered no 'no authentication' method", "\x05\xff"s},
      {"socks5 no methods", "\x05\x00"s, std::nullopt, "socks client {peer} offered no 'no authentication' method",
       "\x05\xff"s},
      {"socks5 bind", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, std::nullopt,
       "socks client {peer}: only CONNECT is supported", kChosen + "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"socks5 address type 2", "\x05\x01\x00\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50"s, std::nullopt,
       "socks client {peer}: bad address type 2", kChosen},
      {"socks5 short method list", "\x05\x03\x00"s, std::nullopt, "socks client {peer}: early eof", ""},
      {"socks5 short name", "\x05\x01\x00\x05\x01\x00\x03\x09" "abc"s, std::nullopt, "socks client {peer}: early eof",
       kChosen},
      {"socks4", "\x04\x01\x00\x50\x0a\x00\x00\x07user\x00"s, SocksRequest{4, "10.0.0.7", 80}, "", ""},
      {"socks4a", "\x04\x01\x01\xbb\x00\x00\x00\x07u\x00" "db.local\x00tail"s, SocksRequest{4, "db.local", 443}, "",
       "", "tail"},
      {"socks4 long user id", "\x04\x01\x00\x50\x0a\x00\x00\x07"s + std::string(300, 'a') + "\x00"s,
       SocksRequest{4, "10.0.0.7", 80}, "", "", std::string(43, 'a') + "\x00"s},
      {"socks4 bind", "\x04\x02\x00\x50\x0a\x00\x00\x07u\x00"s, std::nullopt,
       "socks client {peer}: only CONNECT is supported", "\x00\x5b\x00\x00\x00\x00\x00\x00"s},
      {"socks4 user id without end", "\x04\x01\x00\x50\x0a\x00\x00\x07us"s, std::nullopt,
       "socks client {peer}: End of file", ""},
      {"version 6", "\x06\x01\x00"s, std::nullopt, "socks client {peer}: unsupported SOCKS version 6", ""},
      {"closed at once", "", std::nullopt, "socks client {peer}: End of file", ""},
  };
}

// The request starts as a failure, so an outcome that was never filled in cannot pass for a parsed
// request.
struct Outcome {
  Result<SocksRequest> request = fail(ErrorCode::Internal, "not run");
  std::string peer;
  std::string rest;
};

TEST(Socks, HandshakeReadsExactlyItsFieldsAndAnswersRefusals) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string received;
    std::thread client_thread;
    auto outcome = test::run_io<Outcome>([&](asio::io_context&) -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      int port = acceptor.local_endpoint().port();
      // The acceptor is already listening, so the client may connect before async_accept starts.
      // The port is copied because it lives in the coroutine; c and received outlive the thread,
      // which is joined in the same loop pass.
      client_thread = std::thread([&c, &received, port] {
        test::TcpClient client;
        if (!client.connect(port)) return;
        client.send(c.sent);
        // Ends the input while replies can still be read. Without it the truncated rows would wait
        // for more bytes and the drain below would not reach its end.
        client.shutdown_write();
        received = client.read_all();
      });
      tcp::socket socket(ex);
      auto accepting = acceptor.async_accept(socket, asio::use_awaitable);
      co_await std::move(accepting);
      Outcome out;
      auto peer = socket.remote_endpoint();
      out.peer = "127.0.0.1:" + std::to_string(peer.port());
      auto handshaking = socks_handshake(socket, out.peer);
      out.request = co_await std::move(handshaking);
      if (out.request) {
        std::error_code ec;
        std::string rest(4096, '\0');
        // Asks for more than any row leaves over, so the read ends at end of stream.
        // redirect_error puts that in ec instead of throwing, and n still counts the bytes that
        // arrived.
        auto reading = asio::async_read(socket, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
        std::size_t n = co_await std::move(reading);
        out.rest = rest.substr(0, n);
      }
      // Gives the client's read_all its end of stream, which the join below depends on.
      socket.close();
      co_return out;
    });
    // Must come before the checks: received is written by the thread, and an ASSERT that returned
    // with the thread still joinable would terminate the program.
    client_thread.join();
    EXPECT_EQ(received, c.replies);
    if (c.request) {
      ASSERT_TRUE(outcome.request) << outcome.request.error().message;
      EXPECT_EQ(*outcome.request, *c.request);
      EXPECT_EQ(outcome.rest, c.rest);
    } else {
      ASSERT_FALSE(outcome.request);
      std::string expected = c.error;
      // The client's port differs from run to run, so the address is filled in here. An error row
      // needs the placeholder, since replace throws when find returns npos.
      expected.replace(expected.find("{peer}"), 6, outcome.peer);
      EXPECT_EQ(outcome.request.error().message, expected);
    }
  }
}

TEST(Socks, RepliesAfterTheChannelAttempt) {
  EXPECT_EQ(socks_reply(5, true), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(socks_reply(5, false), "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(socks_reply(4, true), "\x00\x5a\x00\x00\x00\x00\x00\x00"s);
  // The same eight bytes the handshake itself sends when it refuses a SOCKS4 bind; for version 5
  // the two differ, 07 there and 05 here.
  EXPECT_EQ(socks_reply(4, false), "\x00\x5b\x00\x00\x00\x00\x00\x00"s);
}

}  // namespace
}  // namespace pelk
