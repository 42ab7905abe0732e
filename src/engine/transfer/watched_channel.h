// A command a copy runs on a host beside its SFTP session (the tree stream's tar, a whole-tree
// listing), held to what the copy's SFTP requests are held to: once the command has begun, a host
// that sends nothing and takes nothing for the stall time ends the wait with TIMEOUT, and the copy's
// cancel flag (a client gone, a daemon stopping) or the caller's stop() ends it at once. A host that
// goes silent can then never hold a copy, its partial files or the daemon for good. Until the caller
// says the command has begun (it saw the first thing the command sends), the host's login shell may
// still be starting, which a loaded host can take longer than the stall time for: only the cancel,
// stop() and the connection's own keepalive end those waits.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/watched.h"
#include "core/error.h"
#include "engine/ssh/channel.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

class WatchedChannel {
 public:
  // Opens a session channel on the side's connection and starts `command` (already wrapped for
  // `sh -c`) there, under the watch of the side's SFTP session.
  static asio::awaitable<Result<std::shared_ptr<WatchedChannel>>> start(RemoteSide& side, std::string command);

  WatchedChannel(ssh::Channel channel, sftp::RequestWatch watch);

  // The next event; Closed once the command's channel has closed.
  asio::awaitable<Result<ssh::ChannelEvent>> read();
  asio::awaitable<Result<void>> write(std::string data);
  asio::awaitable<Result<void>> send_eof();
  // Ends every wait on the channel now (they fail as stopped) and closes it; the command's end is
  // not waited for.
  asio::awaitable<void> stop();
  // The command has begun: from now on the stall time bounds every wait, the ones under way too.
  void begin();

  // Whether a wait ended because the copy was cancelled or stop() was called (not a host's fault).
  bool stopped() const;

 private:
  using Clock = std::chrono::steady_clock;
  // What ends a wait other than its own completion: the stall (before begin() only when
  // `before_begun`: an answer of the server's, not of the command), the copy's cancel, stop().
  asio::awaitable<Error> stall_watch(Clock::time_point since, bool before_begun = false);
  asio::awaitable<Error> stop_watch();
  void note_progress();

  ssh::Channel channel_;
  sftp::RequestWatch watch_;
  async::Watched<bool> stop_{false};
  async::Watched<bool> begun_{false};
  // The last time the host sent something or took something: reads and writes share it, so a
  // command that only reads (a tar unpacking what it is sent) is not taken for a silent one.
  std::atomic<Clock::rep> progress_{0};
};

// The error of a host command that sent and took nothing for `stall`: TIMEOUT.
Error host_stalled_error(std::chrono::milliseconds stall);

}  // namespace pelk::transfer
