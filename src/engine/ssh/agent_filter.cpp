#include "engine/ssh/agent_filter.h"

#include <mutex>
#include <thread>

namespace pelk::agent {

struct AgentFilter::State {
  std::mutex mutex;
  std::optional<Identity> offered;  // guarded by mutex
  AgentConnection real;
  AgentListener listener;

  State(AgentConnection r, AgentListener l) : real(std::move(r)), listener(std::move(l)) {}

  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> body) {
    const std::uint8_t refuse[] = {kFailure};
    std::optional<Identity> id;
    {
      std::lock_guard lock(mutex);
      id = offered;
    }
    if (body[0] == kRequestIdentities) {
      std::vector<Identity> list;
      if (id) list.push_back(*id);
      return identities_answer(list);
    }
    if (body[0] == kSignRequest) {
      auto key = sign_request_key(body);
      // Only the key on offer may be signed with.
      if (!key || !id || *key != id->blob) return frame(refuse);
      auto signed_answer = real.request(body);
      if (!signed_answer) return frame(refuse);
      return frame(*signed_answer);
    }
    return frame(refuse);
  }

  void serve(AgentHandle client) {
    for (;;) {
      auto body = read_message(client, std::chrono::hours(24), listener.stop_handle());
      if (!body) return;
      if (!write_all(client, answer(*body))) return;
    }
  }

  void run() {
    while (auto client = listener.accept_own_user()) {
      serve(*client);
      close_agent_handle(*client);
    }
  }
};

Result<std::unique_ptr<AgentFilter>> AgentFilter::start(AgentConnection real) {
  auto listener = AgentListener::open();
  if (!listener) return fail(listener.error());
  auto state = std::make_shared<State>(std::move(real), std::move(*listener));

  // Detached: the thread keeps the state (and with it the real agent's connection) until it
  // has seen the stop signal, so the owner never waits for it.
  std::thread([state] { state->run(); }).detach();
  return std::unique_ptr<AgentFilter>(new AgentFilter(state));
}

AgentFilter::~AgentFilter() { state_->listener.stop(); }

const std::string& AgentFilter::socket_path() const { return state_->listener.path(); }

void AgentFilter::offer(std::optional<Identity> identity) {
  std::lock_guard lock(state_->mutex);
  state_->offered = std::move(identity);
}

}  // namespace pelk::agent
