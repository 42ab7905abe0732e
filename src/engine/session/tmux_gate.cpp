#include "engine/session/tmux_gate.h"

#include <chrono>
#include <map>
#include <mutex>

namespace pelk {
namespace {

// Longer than any one step the turn covers (a 15 s side command, the 30 s attach wait) takes when
// the server answers at all.
constexpr std::chrono::seconds kTurnWaitLimit{60};

std::shared_ptr<async::Mutex> gate_of(const std::string& host) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<async::Mutex>> gates;
  std::lock_guard lock(guard);
  for (auto it = gates.begin(); it != gates.end();) {
    it = it->second.expired() ? gates.erase(it) : std::next(it);
  }
  auto& slot = gates[host];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<async::Mutex>();
    slot = gate;
  }
  return gate;
}

}  // namespace

asio::awaitable<TmuxTurn> take_tmux_turn(const std::string& host) {
  TmuxTurn turn{gate_of(host), {}};
  auto waiting = turn.gate->lock(async::Clock::now() + kTurnWaitLimit);
  auto taken = co_await std::move(waiting);
  if (taken) turn.guard = std::move(taken.permit);
  co_return turn;
}

}  // namespace pelk
