/*
 * Answers two kinds of server events for a connection: it matches forwarded channels to their
 * registered targets, and it checks the presented host key. Routing looks up the forward under one
 * lock and then counts the hit under another, and take_stats() hands the counts out and clears
 * them. The host-key hook stores what it learns in shared slots before it accepts or refuses, so
 * the connect can still read them after a failure.
 */
#include "engine/ssh/client_events.h"

#include "core/runtime.h"

namespace pelk {

void RemoteForwards::add(ForwardKey key, ForwardTarget target) {
  std::lock_guard lock(forwards_mutex_);
  forwards_[std::move(key)] = std::move(target);
}

void RemoteForwards::remove(const ForwardKey& key) {
  std::lock_guard lock(forwards_mutex_);
  forwards_.erase(key);
}

bool RemoteForwards::empty() const {
  std::lock_guard lock(forwards_mutex_);
  return forwards_.empty();
}

std::optional<RemoteForwards::Route> RemoteForwards::route(std::string_view address, std::uint32_t port) {
  std::optional<Route> found;
  {
    std::lock_guard lock(forwards_mutex_);
    auto exact = forwards_.find(ForwardKey{std::string(address), port});
    if (exact != forwards_.end()) {
      found = Route{exact->first, exact->second};
    } else {
      // The map is ordered by address, then port, so with several addresses on one port the
      // smallest address wins.
      for (const auto& [key, target] : forwards_) {
        if (key.bind_port == port) {
          found = Route{key, target};
          break;
        }
      }
    }
  }
  if (!found) return std::nullopt;
  std::lock_guard lock(stats_mutex_);
  // Counted under the registered key, not the address the server reported, so take_stats() with
  // the forward's own key finds it.
  stats_[found->key].connections += 1;
  return found;
}

void RemoteForwards::note_failure(const ForwardKey& key, std::string error) {
  std::lock_guard lock(stats_mutex_);
  auto& s = stats_[key];
  s.failures += 1;
  s.last_error = std::move(error);
}

std::optional<RemoteForwardStats> RemoteForwards::take_stats(const ForwardKey& key) {
  std::lock_guard lock(stats_mutex_);
  auto it = stats_.find(key);
  if (it == stats_.end()) return std::nullopt;
  RemoteForwardStats out = std::move(it->second);
  stats_.erase(it);
  return out;
}

ssh::HostKeyHook host_key_hook(const ClientHandler& handler, std::optional<asio::any_io_executor> blocking) {
  // The slots are captured as shared pointers, so the hook can fill them even after the handler
  // itself is gone.
  return [check = handler.check, presented_slot = handler.presented_key, outcome_slot = handler.outcome,
          blocking](const ssh::HostKey& key) -> asio::awaitable<Result<void>> {
    auto presented = presented_host_key(key.type, key.base64);
    if (!presented) co_return fail(presented.error());
    presented_slot->set(*presented);
    // Only a real check reads and appends known_hosts files; a capture answers at once.
    auto verifying = run_blocking(check.capture_only ? std::nullopt : blocking,
                                  [&] { return verify_server_host_key(check, *presented); });
    HostKeyVerdict verdict = co_await std::move(verifying);
    if (verdict.outcome) outcome_slot->set(*verdict.outcome);
    if (!verdict.accepted) co_return fail(ErrorCode::HostKeyMismatch, std::string(kHostKeyRefused));
    co_return Result<void>{};
  };
}

}  // namespace pelk
