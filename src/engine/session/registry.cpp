/*
 * Keeps sessions in a hash map keyed by id, ended ones included until they are replaced or
 * removed. One mutex guards the map, and lookups and listings hand out copies of the pointers
 * taken under it, so callers work on a session without holding up the table.
 */
#include "engine/session/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/time.h"
#include "engine/session/session_info.h"
#include "engine/session/transcript.h"

namespace pelk {

// The caller holds `mutex_`. It is not recursive, so a method that already has it must call this
// and not check_name_free.
Result<void> SessionRegistry::check_name_locked(const std::optional<std::string>& name) const {
  if (!name) return {};
  for (const auto& [id, session] : sessions_) {
    if (session->name == name && !session_has_exited(*session)) {
      return std::unexpected(Error{
          ErrorCode::AlreadyExists, fmt::format("a session named '{}' is already open", *name),
          fmt::format("sessions are shared by all agents on this machine: reuse '{}' only if it is yours (`pelk session "
                      "list` shows owner, host and last command), else pick another --name",
                      *name)});
    }
  }
  return {};
}

Result<void> SessionRegistry::check_name_free(const std::optional<std::string>& name) const {
  std::lock_guard guard(mutex_);
  return check_name_locked(name);
}

// Checking and inserting under one lock keeps two requests from both taking a name; the answer of
// an earlier check_name_free may be out of date by now.
Result<void> SessionRegistry::register_session(SessionPtr session) {
  std::lock_guard guard(mutex_);
  if (auto ok = check_name_locked(session->name); !ok) return ok;
  if (session->name) {
    // The check has passed, so these entries have ended. Removing them leaves one entry per name,
    // which the name scan in find relies on.
    std::erase_if(sessions_, [&](const auto& entry) {
      return entry.second->name == session->name && entry.first != session->id;
    });
  }
  sessions_[session->id] = std::move(session);
  return {};
}

// There is no name check here: even an open session that holds the name is dropped from the map.
void SessionRegistry::register_reattached(SessionPtr session) {
  std::lock_guard guard(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.first == session->id || (session->name && entry.second->name == session->name);
  });
  sessions_[session->id] = std::move(session);
}

Result<SessionPtr> SessionRegistry::find(const std::string& key) const {
  std::lock_guard guard(mutex_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  for (const auto& [id, session] : sessions_) {
    if (session->name && *session->name == key) return session;
  }
  return std::unexpected(Error{ErrorCode::NotFound, fmt::format("no session '{}'", key),
                               std::string("list sessions with `pelk session list`; sessions end when the daemon "
                                           "restarts unless opened with --persist")});
}

SessionPtr SessionRegistry::remove(const std::string& id) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

std::vector<SessionPtr> SessionRegistry::list() const {
  std::lock_guard guard(mutex_);
  std::vector<SessionPtr> out;
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

std::uint64_t SessionRegistry::count_open() const {
  std::lock_guard guard(mutex_);
  std::uint64_t n = 0;
  for (const auto& [id, session] : sessions_) {
    // Lock order: the map's mutex, then the session's. Code that takes them the other way round
    // can deadlock against this.
    auto lock = session->lock();
    if (!session->state->shell_exited && !session->state->channel_gone) ++n;
  }
  return n;
}

std::vector<SessionInfo> SessionRegistry::infos() const {
  std::lock_guard guard(mutex_);
  std::vector<SessionInfo> rows;
  for (const auto& [id, session] : sessions_) {
    auto lock = session->lock();
    flush_session_log(*session->state, true, true);
  }
  for (const auto& [id, session] : sessions_) rows.push_back(session_info(*session));
  // The map has no order of its own, hence the sort by creation time.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return stamp_before(a.created_at, b.created_at); });
  return rows;
}

}  // namespace pelk
