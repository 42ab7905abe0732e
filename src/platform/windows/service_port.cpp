#include "platform/service_port.h"

#include <winsock2.h>

#include <mutex>

namespace pelk {

std::optional<std::uint16_t> tcp_service_port(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  // Winsock reads the system's services file and keeps the answer per thread.
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (!found) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

}  // namespace pelk
