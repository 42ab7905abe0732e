/*
 * Checks that a socket pair carries bytes in both directions, reports a closed end, and admits
 * nobody else who connects to its port. The tests send with send_text and collect with
 * receive_exactly, while PairGuard closes both ends however a test leaves.
 */
#include <winsock2.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/native_socket.h"
#include "platform/windows/loopback_pair.h"

namespace pelk {
namespace {

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

void send_text(NativeSocket s, const std::string& text) {
  // Expects one send call to take the whole text.
  ASSERT_EQ(::send(sock(s), text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
}

std::string receive_exactly(NativeSocket s, std::size_t size) {
  std::string out;
  char buf[256];
  while (out.size() < size) {
    // One recv may bring only part of the text, hence the loop. The smaller size keeps it from
    // reading past `size`: after 99840 of 100000 bytes it asks for 160, not 256.
    int n = ::recv(sock(s), buf, static_cast<int>(std::min(sizeof buf, size - out.size())), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Holds copies of the socket values, so a test that closes an end itself must put kNoSocket in its
// place.
struct PairGuard {
  SocketPair pair;
  ~PairGuard() {
    close_socket(pair.first);
    close_socket(pair.second);
  }
};

TEST(WinSocketPair, CarriesBytesBothWays) {
  auto made = make_socket_pair();
  ASSERT_TRUE(made) << made.error().message;
  PairGuard guard{*made};
  const struct {
    NativeSocket from, to;
    std::string text;
  } cases[] = {{made->first, made->second, "to the second end"},
               {made->second, made->first, "and back to the first"},
               {made->first, made->second, std::string(100000, 'x')}};
  for (const auto& c : cases) {
    std::string got;
    // Reads on its own thread, because sending 100000 bytes could block once the buffers fill with
    // nobody receiving.
    std::thread reader([&] { got = receive_exactly(c.to, c.text.size()); });
    send_text(c.from, c.text);
    reader.join();
    EXPECT_EQ(got, c.text);
  }
  // Closing one end is the end of the stream at the other.
  close_socket(made->first);
  // Keeps the guard from closing the same socket again.
  guard.pair.first = kNoSocket;
  char byte;
  EXPECT_EQ(::recv(sock(made->second), &byte, 1, 0), 0);
}

TEST(WinSocketPair, AnOutsiderOnThePortIsTurnedAway) {
  SOCKET outsider = INVALID_SOCKET;
  auto made = win::make_loopback_pair([&](std::uint16_t port) {
    outsider = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Queued before our own connection: the first one the listener sees.
    ASSERT_EQ(::connect(outsider, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << ::WSAGetLastError();
  });
  ASSERT_TRUE(made) << made.error().message;
  PairGuard guard{*made};
  ASSERT_NE(outsider, INVALID_SOCKET);

  // The outsider was closed unheard; the pair is still each other's.
  char byte;
  // Zero is an orderly close and a negative value a reset; either means turned away.
  EXPECT_LE(::recv(outsider, &byte, 1, 0), 0);
  ::closesocket(outsider);
  send_text(made->first, "ours");
  EXPECT_EQ(receive_exactly(made->second, 4), "ours");
  send_text(made->second, "back");
  EXPECT_EQ(receive_exactly(made->first, 4), "back");
}

}  // namespace
}  // namespace pelk
