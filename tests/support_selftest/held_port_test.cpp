// What the suite's refusing and reserved ports rely on from the system: a held port refuses and
// cannot be taken, and a reserved one takes only a server that asks for address reuse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/held_port.h"

namespace pelk::test {
namespace {

// A TCP socket on 127.0.0.1:`port`, listening when `listen` is set; -1 when the bind or the listen fails.
int bind_loopback(int port, bool reuse, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(HeldPorts, AClosedPortRefusesAndNoServerCanTakeIt) {
  HeldClosedPort closed;
  EXPECT_FALSE(connects(closed.port()));
  for (bool reuse : {false, true}) {
    int fd = bind_loopback(closed.port(), reuse, true);
    EXPECT_EQ(fd, -1) << "reuse " << reuse;
    if (fd >= 0) ::close(fd);
  }
  HeldClosedPort moved(std::move(closed));
  EXPECT_FALSE(connects(moved.port()));
}

TEST(HeldPorts, AReservedPortTakesOnlyAServerThatReusesAddressesAndRefusesOnceItStops) {
  ReservedPort reserved;
  EXPECT_FALSE(connects(reserved.port()));
  EXPECT_EQ(bind_loopback(reserved.port(), false, false), -1);
  for (int round = 0; round < 2; ++round) {
    int server = bind_loopback(reserved.port(), true, true);
    ASSERT_GE(server, 0) << "round " << round;
    EXPECT_TRUE(connects(reserved.port()));
    ::close(server);
    EXPECT_FALSE(connects(reserved.port()));
  }
}

}  // namespace
}  // namespace pelk::test
