// Every test program links this file: before any test runs, the update channel of the process (and
// so of every command, daemon and detached run it starts, which inherit the environment) is a
// closed port on 127.0.0.1. A test that wants a channel sets its own local one; nothing a test
// starts ever reaches the publisher's channel.
#include "support/guard/update_channel_guard.h"

#include <cstdlib>
#include <string>

#include "support/held_port.h"

namespace pelk::test {
namespace {

const std::string& guarded_endpoint() {
  static const HeldClosedPort closed;  // for the life of the process
  static const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed.port());
  return endpoint;
}

const bool kGuarded = [] {
  ::setenv("PELK_UPDATE_URL", guarded_endpoint().c_str(), 1);
  ::setenv("PELK_UPDATE_ALLOW_LOOPBACK_HTTP", "1", 1);
  // A proxy named by the machine's environment would otherwise carry the request off the machine.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    std::string value = old && *old ? std::string(old) + ",127.0.0.1" : std::string("127.0.0.1");
    ::setenv(name, value.c_str(), 1);
  }
  return true;
}();

}  // namespace

std::string guarded_update_endpoint() { return kGuarded ? guarded_endpoint() : std::string(); }

}  // namespace pelk::test
