// One open interactive session as every request and the reader task share it: what identifies it,
// how to reach its shell (the channel, the pooled connection, the tmux target when it is held by
// tmux), its state behind one plain lock (never held across a wait or a write), the wake-up its
// reader signals after every channel message, and the turn that lets one call drive it at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/mutex.h"
#include "core/async/notifier.h"
#include "engine/session/output_state.h"
#include "engine/session/persist_store.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

struct TurnHolder {
  std::string agent;
  std::string what;
  SessionClock::time_point since;
};

struct SessionHandle {
  std::string id;
  std::optional<std::string> name;
  std::string host;
  std::string owner;
  std::string created_at;
  std::string transcript;  // the session log's path
  std::filesystem::path data_dir;
  std::optional<std::string> tmux_session;
  std::optional<std::string> tmux_target;
  std::optional<PersistRec> persist_record;  // present exactly for a session held by tmux

  ssh::Channel channel;
  PooledConnectionPtr connection;

  // The inline limit of session output (0: none) and the data folder whose outputs folder keeps cut output (none: not saved).
  std::uint64_t output_limit = 0;
  std::optional<std::filesystem::path> save_root;  // a data folder: cut output is saved under its outputs folder

  mutable std::mutex state_mutex;
  std::unique_ptr<SessionOutputState> state;
  mutable async::Notifier output_notify;
  async::Mutex turn;

  mutable std::mutex small_mutex;  // size, turn holder and last command
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<TurnHolder> turn_holder;
  std::string last_command;

  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(state_mutex); }
  const std::string& label() const { return name ? *name : id; }
  bool persistent() const { return tmux_session.has_value(); }
  // The SSH connection under the session has ended.
  bool connection_closed() const { return connection && connection->closed(); }
};

using SessionPtr = std::shared_ptr<SessionHandle>;

}  // namespace pelk
