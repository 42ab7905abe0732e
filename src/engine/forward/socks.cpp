/*
 * Serves one client of a dynamic forward: it reads a SOCKS4 or SOCKS5 request, opens a channel to
 * the requested host and port, and then pumps bytes. The version byte is read first and picks the
 * parser, which starts right behind it. Both parsers produce the same request record, whose
 * version later selects the form of the reply. Reads take exactly the bytes asked for, so whatever
 * the client sends after its request is still in the socket when pumping starts. Failures travel
 * back as errors and are recorded once, in serve_socks_client.
 */
#include "engine/forward/socks.h"

#include <array>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engine/forward/forward_channel.h"
#include "engine/forward/forward_table.h"
#include "engine/forward/stream_pump.h"

namespace pelk {
namespace {

using asio::ip::tcp;

// The lengths are given explicitly because these replies contain zero bytes, at which a string
// built from the bare literal would end.
const std::string kMethodChosen("\x05\x00", 2);
const std::string kNoMethod("\x05\xff", 2);
const std::string kCommandNotSupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kV4Rejected("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);

// Reads exactly n bytes. A stream that ends early fails with `early_eof` when given (the
// fixed-length blocks), else with the run time's own end-of-file text.
asio::awaitable<Result<std::string>> read_exact(tcp::socket& socket, std::size_t n, const std::string& peer,
                                                bool block) {
  std::string buf(n, '\0');
  // Reached when a SOCKS5 client announces 0 methods or a name of length 0; the caller then gets
  // an empty string, not an error.
  if (n == 0) co_return buf;
  std::error_code ec;
  auto reading = asio::async_read(socket, asio::buffer(buf), asio::transfer_exactly(n),
                                  asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(reading);
  // Only the fixed-length blocks get this wording; elsewhere an early end falls through to the
  // system's message below.
  if (ec == asio::error::eof && block) co_return fail(ErrorCode::Io, fmt::format("socks client {}: early eof", peer));
  if (ec) co_return fail(ErrorCode::Io, fmt::format("socks client {}: {}", peer, ec.message()));
  co_return buf;
}

asio::awaitable<Result<std::uint8_t>> read_byte(tcp::socket& socket, const std::string& peer) {
  auto reading = read_exact(socket, 1, peer, false);
  auto b = co_await std::move(reading);
  if (!b) co_return fail(b.error());
  co_return static_cast<std::uint8_t>((*b)[0]);
}

asio::awaitable<Result<std::uint16_t>> read_port(tcp::socket& socket, const std::string& peer) {
  auto reading = read_exact(socket, 2, peer, false);
  auto b = co_await std::move(reading);
  if (!b) co_return fail(b.error());
  // The high byte comes first: 0x01 0xBB gives 256 + 187 = 443. The casts matter where char is
  // signed, as 0xBB would otherwise turn negative and its sign bits would spoil the high byte.
  co_return static_cast<std::uint16_t>((static_cast<std::uint8_t>((*b)[0]) << 8) | static_cast<std::uint8_t>((*b)[1]));
}

// At most 256 bytes; the byte after a full string is dropped and the rest stays in the stream.
asio::awaitable<Result<std::string>> read_nul_terminated(tcp::socket& socket, const std::string& peer) {
  std::string out;
  for (;;) {
    auto reading = read_byte(socket, peer);
    auto b = co_await std::move(reading);
    if (!b) co_return fail(b.error());
    if (*b == 0) break;
    if (out.size() >= 256) break;
    out += static_cast<char>(*b);
  }
  co_return utf8::to_valid_lossy(out);
}

// Answers the error code instead of failing, so callers that are already refusing a client can
// ignore it. The bytes are held by reference and must outlive the write, which is why replies are
// kept in named strings.
asio::awaitable<std::error_code> send(tcp::socket& socket, const std::string& bytes) {
  std::error_code ec;
  auto writing = asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  co_return ec;
}

Error socks_error(std::string message) { return error_new(ErrorCode::Io, message); }

// Starts at the method count, as the version byte is already consumed. The client sends its
// methods, gets the choice, and only then sends the request, so the choice must be written before
// the header is read.
asio::awaitable<Result<SocksRequest>> socks5(tcp::socket& socket, const std::string& peer) {
  auto counting = read_byte(socket, peer);
  auto count = co_await std::move(counting);
  if (!count) co_return fail(count.error());
  auto listing = read_exact(socket, *count, peer, true);
  auto methods = co_await std::move(listing);
  if (!methods) co_return fail(methods.error());
  // Method 0 means no authentication and is the only one accepted. A client offering just method 2
  // is refused here, and so is one that offers none.
  if (methods->find('\0') == std::string::npos) {
    auto refusing = send(socket, kNoMethod);
    co_await std::move(refusing);
    co_return fail(socks_error(fmt::format("socks client {} offered no 'no authentication' method", peer)));
  }
  auto choosing = send(socket, kMethodChosen);
  if (auto ec = co_await std::move(choosing)) {
    co_return fail(socks_error(fmt::format("socks client {}: {}", peer, ec.message())));
  }
  auto heading = read_exact(socket, 4, peer, true);
  auto header = co_await std::move(heading);
  if (!header) co_return fail(header.error());
  // The second header byte is the command and 1 is CONNECT. Others are refused at once, with the
  // address and port left unread.
  if ((*header)[1] != 1) {
    auto refusing = send(socket, kCommandNotSupported);
    co_await std::move(refusing);
    co_return fail(socks_error(fmt::format("socks client {}: only CONNECT is supported", peer)));
  }
  SocksRequest request;
  request.version = 5;
  // The address type decides how many bytes follow: 4 for type 1, a length byte and that many for
  // type 3, 16 for type 4. The port comes after the address in each case, so it is read once,
  // below.
  auto type = static_cast<std::uint8_t>((*header)[3]);
  if (type == 1) {
    auto reading = read_exact(socket, 4, peer, true);
    auto a = co_await std::move(reading);
    if (!a) co_return fail(a.error());
    asio::ip::address_v4::bytes_type bytes;
    std::copy(a->begin(), a->end(), bytes.begin());
    request.host = asio::ip::address_v4(bytes).to_string();
  } else if (type == 3) {
    auto sizing = read_byte(socket, peer);
    auto len = co_await std::move(sizing);
    if (!len) co_return fail(len.error());
    auto reading = read_exact(socket, *len, peer, true);
    auto name = co_await std::move(reading);
    if (!name) co_return fail(name.error());
    // The name is passed on as text and not resolved here.
    request.host = utf8::to_valid_lossy(*name);
  } else if (type == 4) {
    auto reading = read_exact(socket, 16, peer, true);
    auto a = co_await std::move(reading);
    if (!a) co_return fail(a.error());
    asio::ip::address_v6::bytes_type bytes;
    std::copy(a->begin(), a->end(), bytes.begin());
    request.host = asio::ip::address_v6(bytes).to_string();
  } else {
    co_return fail(socks_error(fmt::format("socks client {}: bad address type {}", peer, type)));
  }
  auto porting = read_port(socket, peer);
  auto port = co_await std::move(porting);
  if (!port) co_return fail(port.error());
  request.port = *port;
  co_return request;
}

// Here the port comes before the address, the reverse of SOCKS5, and a user name ending in a zero
// byte follows. The user name is read only to get past it and is not checked.
asio::awaitable<Result<SocksRequest>> socks4(tcp::socket& socket, const std::string& peer) {
  auto commanding = read_byte(socket, peer);
  auto command = co_await std::move(commanding);
  if (!command) co_return fail(command.error());
  auto porting = read_port(socket, peer);
  auto port = co_await std::move(porting);
  if (!port) co_return fail(port.error());
  auto addressing = read_exact(socket, 4, peer, true);
  auto address = co_await std::move(addressing);
  if (!address) co_return fail(address.error());
  auto user_reading = read_nul_terminated(socket, peer);
  auto user = co_await std::move(user_reading);
  if (!user) co_return fail(user.error());
  SocksRequest request;
  request.version = 4;
  request.port = *port;
  const auto& a = *address;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] != 0) {
    auto naming = read_nul_terminated(socket, peer);
    auto name = co_await std::move(naming);
    if (!name) co_return fail(name.error());
    request.host = std::move(*name);
  } else {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(a.begin(), a.end(), bytes.begin());
    request.host = asio::ip::address_v4(bytes).to_string();
  }
  // Checked only after the whole request has been read, so a request that breaks off earlier fails
  // as a read error and gets no rejection.
  if (*command != 1) {
    auto refusing = send(socket, kV4Rejected);
    co_await std::move(refusing);
    co_return fail(socks_error(fmt::format("socks client {}: only CONNECT is supported", peer)));
  }
  co_return request;
}

}  // namespace

// Builds the answer for a well-formed request: 8 bytes for version 4, 10 for any other value. The
// address and port fields are left zero in both.
std::string socks_reply(int version, bool granted) {
  if (version == 4) return granted ? std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8) : kV4Rejected;
  return granted ? std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)
                 : std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
}

// On success nothing has been granted yet: the caller still owes the client a socks_reply. Refused
// methods or commands have already been answered by the parser.
asio::awaitable<Result<SocksRequest>> socks_handshake(tcp::socket& socket, std::string peer) {
  auto versioning = read_byte(socket, peer);
  auto version = co_await std::move(versioning);
  if (!version) co_return fail(version.error());
  if (*version == 5) {
    auto reading = socks5(socket, peer);
    co_return co_await std::move(reading);
  }
  if (*version == 4) {
    auto reading = socks4(socket, peer);
    co_return co_await std::move(reading);
  }
  co_return fail(socks_error(fmt::format("socks client {}: unsupported SOCKS version {}", peer, *version)));
}

// Owns the socket for the client's whole life. Each early exit records one failure and closes the
// socket; the handshake branch sends nothing more, since any refusal was sent while parsing.
asio::awaitable<void> serve_socks_client(tcp::socket socket, tcp::endpoint client, std::string host,
                                         std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ForwardStats> stats) {
  std::string peer = peer_text(client);
  auto handshaking = socks_handshake(socket, peer);
  auto request = co_await std::move(handshaking);
  std::error_code ec;
  if (!request) {
    record_forward_failure(*stats, request.error().message);
    socket.close(ec);
    co_return;
  }
  // The channel is opened before the client is answered, so a grant is sent only once there is
  // something to carry its bytes.
  auto opening = open_forward_channel(pool, host, request->host, request->port, client);
  auto channel = co_await std::move(opening);
  if (!channel) {
    std::string refusal = socks_reply(request->version, false);
    auto refusing = send(socket, refusal);
    co_await std::move(refusing);
    record_forward_failure(*stats, channel.error().message);
    socket.close(ec);
    co_return;
  }
  std::string granted = socks_reply(request->version, true);
  auto granting = send(socket, granted);
  // The client is gone although the channel is already open, so the channel has to be closed here
  // as well as the socket.
  if (auto failed = co_await std::move(granting)) {
    record_forward_failure(*stats, fmt::format("socks client {}: {}", peer, failed.message()));
    auto closing = channel->close();
    co_await std::move(closing);
    socket.close(ec);
    co_return;
  }
  auto pumping = pump_and_close(socket, *channel);
  co_await std::move(pumping);
}

}  // namespace pelk
