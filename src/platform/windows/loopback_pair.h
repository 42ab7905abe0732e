// The connected socket pair of native_socket.h, built on 127.0.0.1. `before_connect` runs once the
// listener is up, with its port, before our own connection is made: a test connects an outsider
// there to see it turned away.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/native_socket.h"

namespace pelk::win {

Result<SocketPair> make_loopback_pair(const std::function<void(std::uint16_t port)>& before_connect);

}  // namespace pelk::win
