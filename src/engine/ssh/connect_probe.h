// The one active test of the connect diagnosis: whether a TCP connection to a never-routed
// address (TEST-NET-1) completes, which only a local TUN proxy or VPN that answers every
// connection itself can make happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

namespace pelk {

// True when `address`:`port` accepts a TCP connection within `wait` (the connection is closed
// at once). A refused or failed connect, or the time running out, is false.
asio::awaitable<bool> probe_local_tun(std::uint16_t port, std::string address = "192.0.2.1",
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

}  // namespace pelk
