// One tmux operation at a time per host. tmux 3.3's server crashes (and takes every session of
// that login with it) when a session is created or killed while a control client is still
// introducing itself; the daemon's own persistent opens, reattaches and closes must never race
// that way against each other.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/mutex.h"

namespace pelk {

// Held while a tmux session of a host is created, killed, or a control client attaches to one;
// released when destroyed. Empty (nothing held) when the wait ran out.
struct TmuxTurn {
  std::shared_ptr<async::Mutex> gate;
  async::MutexGuard guard;
};

// Waits for the host's turn (by host alias). A turn held too long (a hung server) does not hold
// the others up for ever: after the wait limit the caller goes ahead without one.
asio::awaitable<TmuxTurn> take_tmux_turn(const std::string& host);

}  // namespace pelk
