// The local channel over a Windows named pipe, both ends in this process: names, the
// first-instance rule, identities on both ends, a busy pipe, and one request line and its answer
// through the channel's own line reader and writer. (The pipe's descriptor text is tested as data
// with the other owner-only texts.)
#include <winsock2.h>  // before windows.h, as Asio needs
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/channel/build_version.h"
#include "core/channel/envelope.h"
#include "core/channel/line_io.h"
#include "core/channel/line_reader.h"
#include "core/protocol/response.h"
#include "platform/account.h"
#include "platform/local_stream.h"
#include "platform/path_text.h"
#include "platform/peer_user.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/pipe_security.h"
#include "store/data_dir.h"
#include "support/async_run.h"
#include "support/wait.h"

namespace pelk {
namespace {

using namespace asio::experimental::awaitable_operators;

std::filesystem::path fresh_pipe() {
  static std::atomic<int> counter{0};
  auto path = local_socket_path(fmt::format("pelk-test-{}-{}", ::GetCurrentProcessId(), counter++), false);
  EXPECT_TRUE(path);
  return *path;
}

// The next client of `acceptor`; a failed accept fails the test.
asio::awaitable<LocalStream> accept_one(LocalAcceptor& acceptor) {
  auto accepting = acceptor.accept();
  auto [ec, stream] = co_await std::move(accepting);
  EXPECT_FALSE(ec) << ec.message();
  co_return std::move(stream);
}

TEST(NamedPipe, PathIsThePipeNamespaceAndTheName) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"pelk-me-0123456789ab", true},
      {"pelk--0123456789ab", true},  // a user part with nothing left
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"", false},
      {"pelk\\me", false},
  };
  for (const Case& c : cases) {
    auto path = local_socket_path(c.name, true);
    ASSERT_EQ(path.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(path_utf8(*path), "\\\\.\\pipe\\" + c.name);
    } else {
      EXPECT_EQ(path.error().code, std::errc::filename_too_long) << c.name;
    }
  }
  EXPECT_FALSE(local_socket_dir(true));
}

TEST(NamedPipe, NameJoinsTheUserAndTheDataFolderHash) {
  struct Case {
    std::string root;
  };
  const Case cases[] = {{"C:\\Users\\me\\AppData\\Local\\pelk"}, {"C:/Users/me/AppData/Local/pelk"}, {"D:\\agent home"}};
  const std::regex shape("^pelk-([A-Za-z0-9]*)-([0-9a-f]{12})$");
  // The account's name with everything but ASCII letters and digits left out.
  auto account = account_name();
  ASSERT_TRUE(account);
  std::string user;
  for (char ch : *account) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) user += ch;
  }
  std::set<std::string> names;
  for (const Case& c : cases) {
    const std::string name = user_scoped_name(DataDir{path_from_utf8(c.root)});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(c.root.data()), c.root.size());
    std::string hex;
    for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(m[1].str(), user) << name;
    EXPECT_EQ(m[2].str(), hex) << c.root;
    EXPECT_TRUE(local_socket_path(name, false)) << name;
    names.insert(name);
  }
  // The same folder written two ways gets two names: the text is hashed as it stands.
  EXPECT_EQ(names.size(), 3u);
}

TEST(NamedPipe, SecondListenerIsRefusedWhileTheFirstHoldsTheName) {
  const auto path = fresh_pipe();
  auto first = LocalListener::listen(path);
  ASSERT_TRUE(first) << first.error().message;
  auto second = LocalListener::listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, std::errc::address_in_use);
  EXPECT_EQ(second.error().message, "another process holds " + path_utf8(path));
  // Once the first has gone, the name is free again.
  { LocalListener gone = std::move(*first); }
  EXPECT_TRUE(LocalListener::listen(path));
}

TEST(NamedPipe, NoPipeIsNobodyListening) {
  auto none = connect_local_socket(fresh_pipe());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, std::errc::no_such_file_or_directory);
}

TEST(NamedPipe, EachEndSeesTheOthersProcessAndAccount) {
  const auto path = fresh_pipe();
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  auto me = win::current_user_sid();
  ASSERT_TRUE(me);
  test::run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto acceptor = LocalAcceptor::open(ex, *listener);
    EXPECT_TRUE(acceptor);
    auto client = connect_local_socket(path);
    EXPECT_TRUE(client) << client.error().message;
    auto accepting = accept_one(*acceptor);
    LocalStream served = co_await std::move(accepting);

    auto client_seen = peer_credentials(served.native_handle());
    EXPECT_TRUE(client_seen) << client_seen.error().message;
    EXPECT_EQ(client_seen->pid, static_cast<std::int64_t>(::GetCurrentProcessId()));
    EXPECT_EQ(client_seen->sid, *me);
    EXPECT_TRUE(peer_is_this_user(*client_seen));

    auto daemon_seen = peer_credentials(client->get());
    EXPECT_TRUE(daemon_seen) << daemon_seen.error().message;
    EXPECT_EQ(daemon_seen->pid, static_cast<std::int64_t>(::GetCurrentProcessId()));
    EXPECT_TRUE(peer_is_this_user(*daemon_seen) || peer_is_system_account(*daemon_seen)) << daemon_seen->sid;
    acceptor->close();
    co_return true;
  });
}

// The client's trust rule for the pipe's owner (and the daemon's for a client's account), as
// data: Wine runs every process as one account, so a foreign owner cannot be shown live.
TEST(NamedPipe, PeerAccountRules) {
  auto me = win::current_user_sid();
  ASSERT_TRUE(me);
  auto default_owner = win::current_default_owner_sid();
  ASSERT_TRUE(default_owner);
  struct Case {
    std::string sid;
    bool this_user;
    bool system;
  };
  const Case cases[] = {
      {*me, true, false},
      {*default_owner, true, *default_owner == "S-1-5-32-544"},  // what this account creates
      {"S-1-5-18", false, true},                                  // LocalSystem
      {"S-1-5-32-544", *default_owner == "S-1-5-32-544", true},   // an elevated administrator's pipe
      {"S-1-5-21-1-2-3-4242", false, false},                      // another account
      {*me + "0", false, false},                                  // no prefix matches
      {me->substr(0, me->size() - 1), false, false},
      {"S-1-5-19", false, false},                                 // LocalService
      {"", false, false},
  };
  for (const Case& c : cases) {
    PeerCredentials peer;
    peer.sid = c.sid;
    EXPECT_EQ(peer_is_this_user(peer), c.this_user) << c.sid;
    EXPECT_EQ(peer_is_system_account(peer), c.system) << c.sid;
    EXPECT_EQ(peer_account_text(peer), c.sid);
  }
}

TEST(NamedPipe, EnvelopeAndResponseLinesCrossThePipe) {
  const auto path = fresh_pipe();
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  const std::string token(32, 'k');
  auto answer = test::run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto acceptor = LocalAcceptor::open(ex, *listener);
    EXPECT_TRUE(acceptor);
    // The daemon's end: read the line with the token check, answer with what it carried.
    auto serve = [&]() -> asio::awaitable<void> {
      auto accepting = accept_one(*acceptor);
      LocalStream stream = co_await std::move(accepting);
      auto line = co_await read_json_line(stream, expected_token_prefix(token));
      EXPECT_TRUE(line);
      auto envelope = decode_envelope(*line);
      EXPECT_TRUE(envelope);
      JsonValue result = JsonValue::object();
      result["method"] = std::string(envelope->request.method_name());
      result["client_pid"] = envelope->client_pid;
      const std::string reply = serialize_response(ResponseOk{std::move(result), std::nullopt});
      auto written = co_await write_json_line(stream, reply);
      EXPECT_TRUE(written);
    };
    auto serving = serve();
    asio::co_spawn(ex, std::move(serving), asio::detached);

    auto connected = connect_local_socket(path);
    EXPECT_TRUE(connected);
    auto stream = adopt_local_stream(ex, std::move(*connected));
    EXPECT_TRUE(stream);
    Envelope envelope;
    envelope.token = token;
    envelope.version = build_version_string();
    envelope.client_pid = static_cast<std::uint32_t>(::GetCurrentProcessId());
    envelope.request = Request{req::Ping{}};
    const std::string line = encode_envelope(envelope);
    auto sent = co_await write_json_line(*stream, line);
    EXPECT_TRUE(sent);
    auto reply = co_await read_json_line(*stream);
    EXPECT_TRUE(reply);
    // The daemon closed its end after the answer: the next read is the end of the stream.
    auto after = co_await read_json_line(*stream);
    EXPECT_TRUE(after && after->empty());
    acceptor->close();
    co_return reply ? *reply : std::string();
  });
  auto parsed = parse_response_line(answer);
  ASSERT_TRUE(parsed) << answer;
  auto* ok = std::get_if<ResponseOk>(&*parsed);
  ASSERT_NE(ok, nullptr) << answer;
  EXPECT_EQ(ok->result["method"], "ping");
  EXPECT_EQ(ok->result["client_pid"], static_cast<std::uint32_t>(::GetCurrentProcessId()));
}

TEST(NamedPipe, WrongTokenIsRefusedFromTheFirstBytes) {
  const auto path = fresh_pipe();
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  auto refusal = test::run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto acceptor = LocalAcceptor::open(ex, *listener);
    auto connected = connect_local_socket(path);
    EXPECT_TRUE(connected);
    auto client = adopt_local_stream(ex, std::move(*connected));
    auto accepting = accept_one(*acceptor);
    LocalStream served = co_await std::move(accepting);
    // No line feed ever comes: the reader must decide on the first bytes alone.
    const std::string start = "{\"token\":\"" + std::string(32, 'x');
    co_await asio::async_write(*client, asio::buffer(start), asio::use_awaitable);
    auto line = co_await read_json_line(served, expected_token_prefix(std::string(32, 'k')));
    acceptor->close();
    co_return line ? std::string("accepted") : line.error().message;
  });
  EXPECT_EQ(refusal, "invalid daemon token");
}

TEST(NamedPipe, HangUpIsSeenOnTheDaemonsEnd) {
  const auto path = fresh_pipe();
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  test::run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto acceptor = LocalAcceptor::open(ex, *listener);
    auto client = connect_local_socket(path);
    EXPECT_TRUE(client);
    auto accepting = accept_one(*acceptor);
    LocalStream served = co_await std::move(accepting);
    EXPECT_FALSE(peer_hung_up(served.native_handle()));
    client->reset();
    EXPECT_TRUE(peer_hung_up(served.native_handle()));
    // A read then ends as the end of the stream, which the line reader gives as no line.
    auto line = co_await read_json_line(served);
    EXPECT_TRUE(line && line->empty());
    acceptor->close();
    co_return true;
  });
}

TEST(NamedPipe, StoppingTheAcceptLeavesTheNextClientServed) {
  const auto path = fresh_pipe();
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  test::run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto acceptor = LocalAcceptor::open(ex, *listener);
    // The stop comes first (a timer already due): the wait for a client ends, cancelled.
    asio::steady_timer stop(ex, std::chrono::steady_clock::time_point::min());
    auto accepting = acceptor->accept();
    auto first = co_await (std::move(accepting) ||
                           stop.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(first.index(), 1u);
    // The pending instance is still there for the next client.
    auto client = connect_local_socket(path);
    EXPECT_TRUE(client) << client.error().message;
    auto again = acceptor->accept();
    auto [ec, served] = co_await std::move(again);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(served.is_open());
    acceptor->close();
    co_return true;
  });
}

TEST(NamedPipe, ABusyPipeIsWaitedFor) {
  const auto path = fresh_pipe();
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  test::run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto acceptor = LocalAcceptor::open(ex, *listener);
    // The one instance there is taken, and the daemon has not yet accepted (so made no other).
    auto first = connect_local_socket(path);
    EXPECT_TRUE(first);
    auto second = std::async(std::launch::async, [&] { return connect_local_socket(path); });
    // No instance is free, so the second client cannot have got anywhere yet.
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto accepting = accept_one(*acceptor);
    LocalStream one = co_await std::move(accepting);
    // Accepting the first made the next instance, which the waiting client now takes.
    auto accepting_next = accept_one(*acceptor);
    LocalStream two = co_await std::move(accepting_next);
    EXPECT_EQ(second.wait_for(test::kHangLimit), std::future_status::ready);
    auto got = second.get();
    EXPECT_TRUE(got) << got.error().message;
    acceptor->close();
    co_return true;
  });
}

}  // namespace
}  // namespace pelk
