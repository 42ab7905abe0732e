/*
 * Races each wait on a host command's channel against watchers that can end it early. start()
 * opens the channel and hands back a shared object, whose read() and write() run the channel
 * operation beside stall_watch() and stop_watch(); whichever finishes first decides the result.
 * Completed reads and writes move one shared progress time, from which the stall deadline is
 * reckoned. The caller calls begin() once the command has shown itself, since until then reads and
 * writes have no deadline.
 */
#include "engine/transfer/watched_channel.h"

#include <variant>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "engine/ssh/pool_channel.h"

namespace pelk::transfer {
namespace {

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Error stopped_error() { return error_new(ErrorCode::Daemon, "the host command was stopped"); }

}  // namespace

Error host_stalled_error(std::chrono::milliseconds stall) {
  return error_with_hint(error_new(ErrorCode::Timeout, fmt::format("the host sent nothing for {}", duration_text(stall))),
                         "the host or the network stalled; run the copy again");
}

WatchedChannel::WatchedChannel(ssh::Channel channel, sftp::RequestWatch watch)
    : channel_(std::move(channel)), watch_(std::move(watch)) {
  // Later code dereferences the cancel flag unchecked, so a watch without one gets a flag of its
  // own that nobody else holds. A stall of zero or less would put every deadline in the past,
  // hence the default.
  if (!watch_.cancel) watch_.cancel = std::make_shared<async::Watched<bool>>(false);
  if (watch_.stall <= std::chrono::milliseconds::zero()) watch_.stall = sftp::kDefaultStall;
  note_progress();
}

asio::awaitable<Result<std::shared_ptr<WatchedChannel>>> WatchedChannel::start(RemoteSide& side,
                                                                              std::string command) {
  using namespace asio::experimental::awaitable_operators;
  const sftp::RequestWatch& watch = side.sftp->watch();
  if (watch.cancel && watch.cancel->get()) co_return fail(stopped_error());
  auto opening = open_session_channel(side.connection);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error());
  auto channel = std::make_shared<WatchedChannel>(*opened, watch);
  // The server answers the exec request before the login shell starts: a silence here is the
  // server's.
  auto starting = opened->exec(std::move(command));
  // No caller holds the channel yet, so stop() needs no watcher here; `true` makes the stall count
  // although begin() has not been called.
  auto watching = channel->stall_watch(Clock::now(), true);
  auto racing = std::move(starting) || std::move(watching);
  auto either = co_await std::move(racing);
  if (either.index() == 1) {
    auto stopping = channel->stop();
    co_await std::move(stopping);
    co_return fail(std::get<1>(std::move(either)));
  }
  if (auto started = std::get<0>(std::move(either)); !started) {
    auto closing = opened->close();
    co_await std::move(closing);
    co_return fail(started.error());
  }
  channel->note_progress();
  co_return channel;
}

void WatchedChannel::note_progress() { progress_ = Clock::now().time_since_epoch().count(); }

bool WatchedChannel::stopped() const { return stop_.get() || watch_.cancel->get(); }

// The progress time moves before the flag wakes the waits under way. With a stall of 30 s and a
// shell that took 40 s to start, the opposite order could let a waiting read find its deadline 10
// s past and fail at once.
void WatchedChannel::begin() {
  note_progress();
  begun_.set(true);
}

asio::awaitable<Error> WatchedChannel::stall_watch(Clock::time_point since, bool before_begun) {
  using namespace asio::experimental::awaitable_operators;
  const auto raised = [](bool flag) { return flag; };
  for (;;) {
    if (watch_.cancel->get()) co_return stopped_error();
    if (!before_begun && !begun_.get()) {
      auto beginning = begun_.wait_until(raised);
      auto cancelling = watch_.cancel->wait_until(raised);
      auto either = std::move(beginning) || std::move(cancelling);
      auto seen = co_await std::move(either);
      // Neither came before the wait it watches completed: nothing to report.
      if (std::visit([](const auto& watch) { return watch.status == async::WaitStatus::Cancelled; }, seen)) {
        co_return stopped_error();
      }
      // Back to the top, where a raised cancel is seen first and a begun command goes on to the
      // timed wait.
      continue;
    }
    const Clock::time_point last{Clock::duration(progress_.load())};
    // Counting from the later of the two spares a wait the idle time before it. With a stall of 30
    // s, last progress at 80 s and a read begun at 100 s, the deadline is 130 s; a write
    // completing at 120 s moves it to 150 s, noticed when the loop comes round at 130 s.
    const Clock::time_point deadline = std::max(since, last) + watch_.stall;
    if (Clock::now() >= deadline) co_return host_stalled_error(watch_.stall);
    auto waiting = watch_.cancel->wait_until(raised, deadline);
    auto seen = co_await std::move(waiting);
    if (seen.status == async::WaitStatus::Cancelled) co_return stopped_error();
  }
}

asio::awaitable<Error> WatchedChannel::stop_watch() {
  auto waiting = stop_.wait_until([](bool raised) { return raised; });
  co_await std::move(waiting);
  co_return stopped_error();
}

asio::awaitable<Result<ssh::ChannelEvent>> WatchedChannel::read() {
  using namespace asio::experimental::awaitable_operators;
  auto reading = channel_.read();
  auto watching = stall_watch(Clock::now());
  auto stopping = stop_watch();
  // A Result holding an error also completes its operand, so a failed read ends the race like a
  // good one. The index tested below follows the order of the operands.
  auto racing = std::move(reading) || std::move(watching) || std::move(stopping);
  auto done = co_await std::move(racing);
  if (done.index() == 1) co_return fail(std::get<1>(std::move(done)));
  if (done.index() == 2) co_return fail(std::get<2>(std::move(done)));
  auto event = std::get<0>(std::move(done));
  if (event) note_progress();
  co_return event;
}

asio::awaitable<Result<void>> WatchedChannel::write(std::string data) {
  using namespace asio::experimental::awaitable_operators;
  auto writing = channel_.write(std::move(data));
  auto watching = stall_watch(Clock::now());
  auto stopping = stop_watch();
  auto racing = std::move(writing) || std::move(watching) || std::move(stopping);
  auto done = co_await std::move(racing);
  if (done.index() == 1) co_return fail(std::get<1>(std::move(done)));
  if (done.index() == 2) co_return fail(std::get<2>(std::move(done)));
  auto written = std::get<0>(std::move(done));
  // Progress is noted once for the whole of `data`, so a single write has to complete within the
  // stall time unless a read succeeds meanwhile.
  if (written) note_progress();
  co_return written;
}

asio::awaitable<Result<void>> WatchedChannel::send_eof() {
  auto ending = channel_.send_eof();
  co_return co_await std::move(ending);
}

asio::awaitable<void> WatchedChannel::stop() {
  // Raised before the close, so that it is already set, and stopped() true, while the close is
  // awaited.
  stop_.set(true);
  if (!channel_.closed()) {
    auto closing = channel_.close();
    co_await std::move(closing);
  }
}

}  // namespace pelk::transfer
