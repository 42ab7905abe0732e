/*
 * Tells from /proc whether one process owns a listening socket on a port. It collects the inodes
 * behind the process's socket descriptors, then searches the IPv4 and IPv6 tables for a listening
 * row with that port and one of those inodes. The port alone would not do, since the tables also
 * show other processes' sockets.
 */
#include "support/tcp_listeners.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace pelk::test {

// /proc/PID/net/tcp names each socket's inode, /proc/PID/fd links to the process's own.
bool listens_on(pid_t pid, int port) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::set<std::string> its;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    // "socket:[12345]" has 14 characters: 5 from position 8 give "12345".
    its.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      // The port is in hexadecimal: "0100007F:1F90" means 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && its.contains(inode)) return true;
    }
  }
  return false;
}

}  // namespace pelk::test
