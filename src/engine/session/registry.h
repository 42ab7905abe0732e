// The daemon's table of open sessions, shared by every agent and connection on the machine: lookup by
// id or name, the rule that two open sessions never share a name, and the rows of the session list.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/mutex.h"
#include "core/error.h"
#include "core/protocol/session_records.h"
#include "engine/session/handle.h"

namespace pelk {

class SessionRegistry {
 public:
  // Held by a request while it brings a persistent session back, so one lost session is reattached once.
  async::Mutex reattach_lock;

  // ALREADY_EXISTS when a session of that name is open (its shell has not ended).
  Result<void> check_name_free(const std::optional<std::string>& name) const;
  // The name check again, then drops ended sessions of the same name and inserts.
  Result<void> register_session(SessionPtr session);
  // A reattached session takes over its id and name from any older entry.
  void register_reattached(SessionPtr session);
  // By id, then by name; NOT_FOUND "no session '{}'" with the list hint.
  Result<SessionPtr> find(const std::string& key) const;
  SessionPtr remove(const std::string& id);
  std::vector<SessionPtr> list() const;
  // Sessions whose shell runs and whose channel is there.
  std::uint64_t count_open() const;
  // One row per session, oldest first.
  std::vector<SessionInfo> infos() const;

 private:
  Result<void> check_name_locked(const std::optional<std::string>& name) const;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionPtr> sessions_;
};

}  // namespace pelk
