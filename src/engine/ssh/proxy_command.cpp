/*
 * Starts a host's ProxyCommand as a child process and turns its pipes into an SSH transport, while
 * a detached coroutine collects its stderr. The end of that output sits in one process-wide tail,
 * guarded by a mutex. Each start takes a new generation number, and the reader reports that number
 * once the stream ends, which is how a waiter knows the newest command's output is complete.
 */
#include "engine/ssh/proxy_command.h"

#include <algorithm>
#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "platform/pipe_stream.h"
#include "platform/piped_child.h"
#include "store/ssh_config_env.h"

namespace pelk {
namespace {

constexpr std::size_t kStderrChunk = 1024;

// The coroutine owns a share of the stream, so the pipe stays open until reading ends. End of file
// and read errors both count as drained.
asio::awaitable<void> pump_proxy_stderr(std::shared_ptr<PipeStream> err,
                                        std::uint64_t generation) {
  std::array<char, kStderrChunk> buf;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await err->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    proxy_stderr_tail().append(std::string_view(buf.data(), n));
  }
  proxy_stderr_tail().drained(generation);
}

}  // namespace

// Only double quotes group; backslashes and single quotes are ordinary characters. `started` lets
// an empty quoted word survive: `nc "a b" ""` gives `nc`, `a b` and an empty word. An unclosed
// quote runs to the end of the text.
std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, started = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    char32_t c = utf8::next(text, pos);
    if (c == U'"') {
      quoted = !quoted;
      started = true;
    } else if (utf8::is_space(c) && !quoted) {
      if (!word.empty() || started) {
        words.push_back(std::move(word));
        word.clear();
        started = false;
      }
    } else {
      word.append(text.substr(at, pos - at));
    }
  }
  if (!word.empty() || started) words.push_back(std::move(word));
  return words;
}

void ProxyStderrTail::append(std::string_view bytes) {
  std::string text = utf8::to_valid_lossy(bytes);
  std::lock_guard lock(mutex_);
  tail_ += text;
  // The cut moves to a character boundary, so no partial UTF-8 character starts the tail.
  if (tail_.size() > kKept) tail_.erase(0, utf8::ceil_boundary(tail_, tail_.size() - kKept));
}

std::string ProxyStderrTail::text() const {
  std::lock_guard lock(mutex_);
  return std::string(utf8::trim_space(tail_));
}

std::uint64_t ProxyStderrTail::start_generation() {
  std::lock_guard lock(mutex_);
  tail_.clear();
  return ++generation_;
}

void ProxyStderrTail::drained(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // An older command may finish after a newer one; with 2 already drained, a late 1 must not lower
  // the mark.
  drained_ = std::max(drained_, generation);
}

bool ProxyStderrTail::latest_drained() const {
  std::lock_guard lock(mutex_);
  return drained_ == generation_;
}

// Polls every 10 ms. The limit matters because a command that keeps running holds its stderr open
// and never counts as drained.
asio::awaitable<void> settle_proxy_stderr(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto timer_executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(timer_executor);
  while (!proxy_stderr_tail().latest_drained() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

ProxyStderrTail& proxy_stderr_tail() {
  static ProxyStderrTail tail;
  return tail;
}

std::string proxy_stderr_text() { return proxy_stderr_tail().text(); }

Result<std::unique_ptr<ssh::Transport>> spawn_proxy_command(const Host& host, asio::any_io_executor ex) {
  auto expanded = expand_proxy_command(host.proxy_command.value_or(""), host.host, host.port, host.user, host.alias);
  if (!expanded) return fail(expanded.error());
  auto words = split_command_words(*expanded);
  if (words.empty()) return fail(ErrorCode::Usage, "empty ProxyCommand");

  auto child = spawn_piped_child(words);
  if (!child) {
    return fail(Error{ErrorCode::Connect,
                      fmt::format("cannot start ProxyCommand `{}`: {}", redact_secrets(*expanded), child.error().message),
                      "fix the ProxyCommand (program on PATH?)"});
  }

  // Taken only after the child has started: a failed start returns earlier, leaving the previous
  // text in place and no generation that nothing would drain.
  const auto generation = proxy_stderr_tail().start_generation();
  auto err_stream = std::make_shared<PipeStream>(ex, child->errors);
  asio::co_spawn(ex, pump_proxy_stderr(std::move(err_stream), generation), asio::detached);
  return ssh::process_transport(ex, child->to_child, child->from_child, child->id);
}

}  // namespace pelk
