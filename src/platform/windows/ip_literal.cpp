#include "platform/ip_literal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace pelk {

bool is_ip_literal(const std::string& text) {
  // A parser only: needs no WSAStartup.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace pelk
