#include "platform/service_port.h"

#include <netdb.h>
#include <netinet/in.h>

#include <array>

namespace pelk {

std::optional<std::uint16_t> tcp_service_port(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  // The reentrant call: the plain one answers in one buffer shared by every thread.
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buffer;
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace pelk
