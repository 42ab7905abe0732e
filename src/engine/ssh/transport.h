// The byte streams an SSH connection can run over: a TCP socket, a direct-tcpip channel of
// another connection (jump host) or a child process's pipes (ProxyCommand). The pump is
// their only user: it calls them from one strand, one read and one write at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async/wait_room.h"
#include "core/error.h"
#include "platform/piped_child.h"

namespace pelk::ssh {

class Channel;

enum class TransportKind : std::uint8_t { Tcp, Channel, Process };

class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportKind kind() const = 0;
  // Some bytes into `buf`; 0 at the end of the stream.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) = 0;
  virtual asio::awaitable<Result<void>> write_all(std::span<const char> data) = 0;
  // No more writes from us (half-close where the stream has one).
  virtual void shutdown_send() = 0;
  // Ends the stream at once; reads and writes in progress fail. Safe to call twice.
  virtual void close() = 0;
};

// Connects by TCP to `host` (a name or an IP literal) and `port`, trying the resolved
// addresses in the resolver's order, within `deadline`. Sets TCP_NODELAY; the transport sets
// TCP_QUICKACK after each read (an idle ACK delay otherwise costs the first channel ~40 ms).
// Failures: TIMEOUT "tcp connect to {host}:{port} timed out", else CONNECT
// "tcp connect to {host}:{port}: {os text}"; `os_error`, when given, receives the last OS error
// so a caller can classify it.
asio::awaitable<Result<std::unique_ptr<Transport>>> tcp_connect(std::string host, std::uint16_t port,
                                                                async::Deadline deadline,
                                                                std::error_code* os_error = nullptr);

// The pipes of a started child (ProxyCommand): we write to `to_child` (its stdin) and read
// `from_child` (its stdout). Takes ownership of both descriptors; closing kills and reaps the
// child. Needs the executor the pump runs on.
std::unique_ptr<Transport> process_transport(asio::any_io_executor ex, NativePipe to_child, NativePipe from_child,
                                             ChildProcessId pid);

// A direct-tcpip channel of another connection (a jump host); keeps that connection alive.
std::unique_ptr<Transport> channel_transport(Channel channel);

}  // namespace pelk::ssh
