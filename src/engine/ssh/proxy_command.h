// The ProxyCommand transport: the host's command, its '%' tokens expanded with checked values,
// split into words by double quotes alone and started without a shell, its stdin and stdout
// carrying the SSH stream. What it writes to stderr is drained into one process-wide tail that
// the connect failure quotes (redacted) in its hint.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/transport.h"
#include "store/host.h"

namespace pelk {

// Words of a command line: white space separates them, double quotes group (and flip at each
// quote), nothing escapes. A pair of quotes alone makes an empty word.
std::vector<std::string> split_command_words(std::string_view text);

// The last bytes a ProxyCommand child wrote to its stderr, at most kKept, always whole UTF-8
// characters. One per process: each start empties it.
class ProxyStderrTail {
 public:
  static constexpr std::size_t kKept = 2048;
  // Appends one chunk (invalid UTF-8 repaired chunk by chunk) and cuts the front to kKept.
  void append(std::string_view bytes);
  // The tail with white space trimmed at both ends.
  std::string text() const;

  // Each start is one generation; its stderr is drained when the child closed it.
  std::uint64_t start_generation();
  void drained(std::uint64_t generation);
  bool latest_drained() const;

 private:
  mutable std::mutex mutex_;
  std::string tail_;
  std::uint64_t generation_ = 0, drained_ = 0;
};

ProxyStderrTail& proxy_stderr_tail();
// proxy_stderr_tail().text()
std::string proxy_stderr_text();

// Waits (at most `limit`) until the latest child's stderr has been read to its end, so a
// diagnosis made right after the child quit sees everything it printed.
asio::awaitable<void> settle_proxy_stderr(std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// Expands, splits and starts the host's proxy_command. Fails with USAGE "empty ProxyCommand",
// the expansion's USAGE error, or CONNECT "cannot start ProxyCommand `{}`: {}" (the expanded
// command, redacted) with a hint on PATH. Closing the transport kills and reaps the child.
Result<std::unique_ptr<ssh::Transport>> spawn_proxy_command(const Host& host, asio::any_io_executor ex);

}  // namespace pelk
