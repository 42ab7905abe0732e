#include "cli/host_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <sodium.h>

#include <fmt/format.h>

#include "cli/commands/host.h"
#include "core/runtime.h"
#include "core/text/utf8.h"
#include "platform/fs.h"

namespace pelk::cli {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Runs one daemon call on the I/O threads and waits for it here, on a blocking-pool thread.
template <class T>
Result<T> wait_for(const asio::any_io_executor& io, asio::awaitable<Result<T>> call) {
  try {
    return asio::co_spawn(io, std::move(call), asio::use_future).get();
  } catch (const std::exception& e) {
    return fail(ErrorCode::Internal, fmt::format("daemon request: {}", e.what()));
  }
}

}  // namespace

Result<std::string> read_secret_from_stdin() {
  std::string buffer;
  struct Wipe {
    std::string& b;
    ~Wipe() { sodium_memzero(b.data(), b.capacity()); }
  } wipe{buffer};
  buffer.reserve(4096);
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      sodium_memzero(chunk, sizeof chunk);
      return fail(ErrorCode::Io, system_error_text(err));
    }
    if (n == 0) break;
    // Grown by hand so no copy of the secret is left behind in a released buffer.
    if (buffer.size() + static_cast<std::size_t>(n) > buffer.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (buffer.size() + static_cast<std::size_t>(n)));
      bigger.append(buffer);
      sodium_memzero(buffer.data(), buffer.capacity());
      buffer.swap(bigger);
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  sodium_memzero(chunk, sizeof chunk);
  if (!utf8::is_valid(buffer)) return fail(ErrorCode::Io, "stream did not contain valid UTF-8");
  std::size_t end = buffer.size();
  while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r')) --end;
  if (end == 0) return fail(ErrorCode::Usage, "empty secret on stdin");
  std::string_view value(buffer.data(), end);
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return fail(ErrorCode::Usage, "secret values must be a single line");
  }
  std::string out;
  out.reserve(end);
  out.append(value);
  return out;
}

asio::awaitable<Result<int>> run_host_command(const HostCmd& command, ClientContext& client, bool json) {
  asio::any_io_executor io = co_await asio::this_coro::executor;
  HostCommandContext ctx;
  ctx.data_dir = client.dir;
  ctx.json = json;
  ctx.connect_or_start = [io, &client](const Request& request) {
    return wait_for(io, client_connect_or_start(client, request));
  };
  ctx.request_running = [io, &client](const Request& request) -> Result<JsonValue> {
    auto answer = wait_for(io, client_request(client, request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return fail(ErrorCode::Daemon, "no daemon running");
    return std::move(**answer);
  };
  // The console prompt and the desktop dialog have no stand-in here: without --stdin the caller
  // gets the dialog's "unavailable" answer and its hint.
  ctx.read_hidden_input = [](std::string_view, bool from_stdin) -> Result<std::string> {
    if (from_stdin) return read_secret_from_stdin();
    return fail(ErrorCode::Usage, "no terminal and no desktop dialog for a hidden prompt",
                "the user runs this command in their own terminal window, or pipes the value with --stdin");
  };
  ctx.write_stdout = [](std::string_view text) { write_to(stdout, text); };
  ctx.write_stderr = [](std::string_view text) { write_to(stderr, text); };
  // The outcome travels by reference: g++ 12 warns falsely on an expected<int> moved through the pool.
  std::optional<Result<int>> out;
  auto work = [&command, &ctx, &out] { out.emplace(run_host_command(command, ctx)); };
  co_await run_blocking(std::move(work));
  co_return std::move(*out);
}

}  // namespace pelk::cli
