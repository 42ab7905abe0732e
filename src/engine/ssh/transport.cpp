/*
 * Carries the SSH byte stream over either a TCP socket or the pipes of a child process, behind the
 * one Transport interface. Both transports share the same read and write helpers and differ in how
 * they half-close and close. tcp_connect resolves the name and tries the addresses in turn on a
 * strand of its own, where a timer may cut the attempt short, and hands back a transport only once
 * a connection stands.
 */
#include "engine/ssh/transport.h"

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/async/on_strand.h"
#include "platform/broken_pipe.h"
#include "platform/native_socket.h"
#include "platform/pipe_stream.h"

namespace pelk::ssh {
namespace {

using asio::ip::tcp;

// Reads and writes of the socket and pipe transports, failing with CONNECT "{what} ...".
template <class Stream>
asio::awaitable<Result<std::size_t>> read_some_from(Stream& stream, std::span<char> buf, const char* what) {
  std::error_code ec;
  std::size_t n = co_await stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // The end of the stream is not an error: callers see it as a read of 0 bytes.
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(ErrorCode::Connect, fmt::format("{} read: {}", what, ec.message()));
  co_return n;
}

// async_write repeats partial writes until all of the data is out or an error comes. The span is
// not copied, so its bytes must stay valid until the awaitable has finished.
template <class Stream>
asio::awaitable<Result<void>> write_all_to(Stream& stream, std::span<const char> data, const char* what) {
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorCode::Connect, fmt::format("{} write: {}", what, ec.message()));
  co_return Result<void>{};
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}

  TransportKind kind() const override { return TransportKind::Tcp; }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    auto n = co_await read_some_from(socket_, buf, "tcp");
    // The kernel falls back to delayed ACKs after every read; ask again for quick ones.
    if (n && *n > 0) ask_quick_ack(static_cast<NativeSocket>(socket_.native_handle()));
    co_return n;
  }

  asio::awaitable<Result<void>> write_all(std::span<const char> data) override {
    return write_all_to(socket_, data, "tcp");
  }

  // Ends only our sending side, so what the server still sends can be read. An error is ignored,
  // as the connection may already be gone.
  void shutdown_send() override {
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

  void close() override {
    std::error_code ec;
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
};

// Talks to a ProxyCommand child: writes go to its stdin and reads come from its stdout. The
// transport owns the child's lifetime, and destroying it closes the pipes and kills the process.
class ProcessTransport final : public Transport {
 public:
  ProcessTransport(asio::any_io_executor ex, NativePipe to_child, NativePipe from_child, ChildProcessId pid)
      : to_child_(ex, to_child), from_child_(ex, from_child), pid_(pid) {}
  ~ProcessTransport() override { close(); }

  TransportKind kind() const override { return TransportKind::Process; }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    return read_some_from(from_child_, buf, "ProxyCommand");
  }

  asio::awaitable<Result<void>> write_all(std::span<const char> data) override {
    return write_all_to(to_child_, data, "ProxyCommand");
  }

  // The child's stdin stays open: some relays end as soon as their input ends.
  void shutdown_send() override {}

  void close() override {
    std::error_code ec;
    to_child_.close(ec);
    from_child_.close(ec);
    // Clearing pid_ makes a second close harmless, which matters because the destructor calls
    // close again. Without it, the later kill could hit another process that had been given the
    // same id.
    if (pid_ > 0) {
      kill_child(pid_);
      pid_ = -1;
    }
  }

 private:
  PipeStream to_child_;
  PipeStream from_child_;
  ChildProcessId pid_;
};

}  // namespace

namespace {

// Everything one attempt touches, shared with the deadline's handler; all on one strand.
struct TcpAttempt {
  explicit TcpAttempt(const asio::any_io_executor& strand) : resolver(strand), socket(strand), timer(strand) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

asio::awaitable<Result<std::unique_ptr<Transport>>> tcp_connect_on_strand(std::string host, std::uint16_t port,
                                                                          async::Deadline deadline,
                                                                          std::error_code* os_error) {
  auto strand = co_await asio::this_coro::executor;
  // Shared because the timer's handler may still be queued when this coroutine ends; its copy
  // keeps the attempt alive until it has run.
  auto a = std::make_shared<TcpAttempt>(strand);
  std::string target = fmt::format("{}:{}", host, port);
  if (deadline) {
    a->timer.expires_at(*deadline);
    a->timer.async_wait([a](std::error_code ec) {
      // An error here means that the timer was cancelled because the attempt is already over.
      if (ec) return;
      // The flag is set before the cancelling, since the pending resolve or connect then ends with
      // a mere "operation aborted" and the flag is what tells it from a real failure.
      a->timed_out = true;
      a->resolver.cancel();
      std::error_code ignored;
      a->socket.close(ignored);
    });
  }
  // The one exit for failures. A passed deadline wins over whatever ec holds, even success, and
  // os_error gets timed_out as well, so that the code and the message agree.
  auto finish = [&](std::error_code ec) -> Result<std::unique_ptr<Transport>> {
    a->timer.cancel();
    if (a->timed_out) ec = asio::error::timed_out;
    if (os_error) *os_error = ec;
    if (a->timed_out) return fail(ErrorCode::Timeout, fmt::format("tcp connect to {} timed out", target));
    return fail(ErrorCode::Connect, fmt::format("tcp connect to {}: {}", target, ec.message()));
  };

  std::error_code ec;
  const std::string service = std::to_string(port);
  auto endpoints = co_await a->resolver.async_resolve(host, service, tcp::resolver::numeric_service,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec || a->timed_out) co_return finish(ec);
  // ec is clear at this point, so an error has to be supplied.
  if (endpoints.empty()) co_return finish(asio::error::host_not_found);
  for (const auto& entry : endpoints) {
    // Without this check, async_connect would reopen the socket that the deadline closed, with no
    // timer left to stop it.
    if (a->timed_out) break;
    std::error_code ignored;
    // A failed connect leaves the socket open. Closing it lets async_connect open it anew for the
    // next address, which may be IPv6 after IPv4.
    if (a->socket.is_open()) a->socket.close(ignored);
    co_await a->socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !a->timed_out) {
      a->timer.cancel();
      a->socket.set_option(tcp::no_delay(true), ignored);  // best effort
      if (os_error) *os_error = {};
      // The socket moves out, so a late deadline handler would close only the empty one left in
      // the attempt. The transport's socket keeps the strand as its executor.
      co_return std::unique_ptr<Transport>(std::make_unique<TcpTransport>(std::move(a->socket)));
    }
  }
  // After the last address ec holds that address's error; the errors of earlier ones are lost.
  co_return finish(ec);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> tcp_connect(std::string host, std::uint16_t port,
                                                                async::Deadline deadline,
                                                                std::error_code* os_error) {
  // The deadline's handler and the attempt must not run at the same time: one strand.
  auto outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  auto connecting = async::on_strand(strand, tcp_connect_on_strand(std::move(host), port, deadline, os_error));
  co_return co_await std::move(connecting);
}

std::unique_ptr<Transport> process_transport(asio::any_io_executor ex, NativePipe to_child, NativePipe from_child,
                                             ChildProcessId pid) {
  // A child that dies makes the next write to its pipe raise SIGPIPE, which would end the
  // whole process; the write's EPIPE is all we need.
  ignore_broken_pipe_signal();
  return std::make_unique<ProcessTransport>(std::move(ex), to_child, from_child, pid);
}

}  // namespace pelk::ssh
