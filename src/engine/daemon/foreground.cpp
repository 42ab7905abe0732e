#include "engine/daemon/foreground.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/notifier.h"
#include "core/json/value.h"
#include "engine/exec/operation_shared.h"
#include "platform/local_socket.h"
#include "platform/local_stream.h"

namespace pelk {
namespace {

using asio::experimental::as_tuple;

// What the connection task, the engine task and the watch of the connection share.
struct Foreground {
  async::Notifier changed;
  std::mutex mutex;
  // Under mutex.
  std::optional<std::string> answer;           // the answer line, given before the trace is written
  std::optional<Result<JsonValue>> outcome;  // set once the engine is done, its trace written
  bool client_gone = false;
  bool watching = true;     // the watch still has a read outstanding or about to be
  bool stop_watch = false;  // set, on the stream's strand, before the read is cancelled

  template <class F>
  void update(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

asio::awaitable<void> run_request(std::shared_ptr<Engine> engine, Request request, ClientInfo client,
                                  std::shared_ptr<Foreground> fg, AnswerLine answer_line) {
  client.answer_now = [fg, answer_line = std::move(answer_line)](Result<JsonValue>& outcome) {
    std::string line = answer_line(std::move(outcome));
    fg->update([&] { fg->answer = std::move(line); });
  };
  auto handled = engine_handle_request(std::move(engine), std::move(request), std::move(client));
  Result<JsonValue> outcome = co_await std::move(handled);
  fg->update([&] { fg->outcome = std::move(outcome); });
}

// A client sends nothing after its request line, so the read ends only when the client closes its
// end (it exited, was killed, or gave up) or when the connection task stops the watch. Runs on the
// stream's strand, as the connection task does.
asio::awaitable<void> watch_hangup(LocalStream& stream, std::shared_ptr<Foreground> fg) {
  std::array<char, 256> sink;
  for (;;) {
    bool stop;
    {
      std::lock_guard lock(fg->mutex);
      stop = fg->stop_watch;
    }
    if (stop) break;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_tuple(asio::use_awaitable));
    (void)n;  // bytes a client should not send are dropped
    if (!ec) continue;
    // The end of the stream alone may be a client that only shut its sending side and still
    // waits for the answer: gone is a client whose end is closed for good.
    if (ec != asio::error::operation_aborted && (!is_end_of_stream(ec) || peer_hung_up(stream.native_handle()))) {
      fg->update([&] { fg->client_gone = true; });
    }
    break;
  }
  fg->update([&] { fg->watching = false; });
}

}  // namespace

asio::awaitable<Result<void>> serve_foreground(std::shared_ptr<DaemonShared> daemon, LocalStream& stream,
                                               Request request, ClientInfo client, AnswerLine answer_line,
                                               std::function<void()> answering) {
  auto fg = std::make_shared<Foreground>();
  auto cancel = std::make_shared<OperationShared>();
  client.cancel = cancel;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_request(daemon->engine, std::move(request), std::move(client), fg, answer_line), asio::detached);
  asio::co_spawn(stream.get_executor(), watch_hangup(stream, fg), asio::detached);

  // A forced stop that cuts the request off is the engine's to answer (as stopped), like any outcome.
  for (;;) {
    const std::uint64_t seen = fg->changed.generation();
    bool done, gone;
    {
      std::lock_guard lock(fg->mutex);
      done = fg->answer.has_value() || fg->outcome.has_value();
      gone = fg->client_gone;
    }
    if (done) break;
    if (gone) cancel->cancel.set(true);
    co_await fg->changed.wait(seen);
  }

  // The watch ends before the caller writes: its read is cancelled on the stream's strand, where
  // this task runs too, after the flag that keeps it from reading again.
  {
    std::lock_guard lock(fg->mutex);
    fg->stop_watch = true;
  }
  std::error_code ignored;
  stream.cancel(ignored);
  for (;;) {
    const std::uint64_t seen = fg->changed.generation();
    {
      std::lock_guard lock(fg->mutex);
      if (!fg->watching) break;
    }
    co_await fg->changed.wait(seen);
  }

  std::string line;
  bool tracing = false;  // the request has run and its trace is being written
  std::optional<Result<JsonValue>> outcome;
  {
    std::lock_guard lock(fg->mutex);
    tracing = fg->answer.has_value() && !fg->outcome.has_value();
    if (fg->answer) {
      line = std::move(*fg->answer);
    } else if (fg->outcome) {
      outcome = std::move(*fg->outcome);
    }
  }
  if (outcome) line = answer_line(std::move(*outcome));
  answering();
  auto written = co_await write_json_line(stream, line);

  // The request is done once its trace is written: until then it holds its place, so a stop waits
  // for the audit line instead of ending the process under it.
  while (tracing) {
    const std::uint64_t seen = fg->changed.generation();
    {
      std::lock_guard lock(fg->mutex);
      if (fg->outcome) break;
    }
    co_await fg->changed.wait(seen);
  }
  co_return written;
}

}  // namespace pelk
