// The data folder: where it is, its fixed layout, and the installation identifier.
// Every store asks a DataDir for its paths; no other code spells these names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace pelk {

struct DataDir {
  std::filesystem::path root;

  std::filesystem::path audit_log_path() const { return root / "audit.jsonl"; }
  std::filesystem::path run_dir() const { return root / "run"; }
  std::filesystem::path daemon_log_path() const { return root / "run" / "daemon.log"; }
  std::filesystem::path daemon_pid_path() const { return root / "run" / "daemon.pid"; }
  std::filesystem::path daemon_token_path() const { return root / "run" / "daemon.token"; }
  std::filesystem::path hosts_file_path() const { return root / "hosts.toml"; }
  std::filesystem::path remotes_file_path() const { return root / "remotes.toml"; }
  std::filesystem::path config_file_path() const { return root / "config.toml"; }
  std::filesystem::path own_known_hosts_path() const { return root / "known_hosts"; }
  std::filesystem::path secrets_file_path() const { return root / "secrets.enc"; }
  std::filesystem::path master_key_path() const { return root / "master.key"; }
  std::filesystem::path secret_index_path() const { return root / "secrets.index.json"; }
  std::filesystem::path instance_id_path() const { return root / "instance.id"; }
  // Files copies wrote from a source changed just before its listing, for the next copy to compare
  // by content (engine/transfer/recent_copies.h); guarded by lock_path("copies.recent.lock").
  std::filesystem::path recent_copies_path() const { return root / "copies.recent.json"; }
  std::filesystem::path outputs_dir() const { return root / "outputs"; }
  std::filesystem::path sessions_dir() const { return root / "sessions"; }
  std::filesystem::path jobs_dir() const { return root / "jobs"; }
  std::filesystem::path keys_dir() const { return root / "keys"; }
  std::filesystem::path operations_dir() const { return root / "operations"; }
  std::filesystem::path logs_dir() const { return root / "logs"; }
  std::filesystem::path event_log_path() const { return root / "logs" / "events.jsonl"; }
  // Lock files beside the files they guard.
  std::filesystem::path lock_path(std::string_view name) const { return root / std::string(name); }
};

// The per-user default: on Windows %LOCALAPPDATA%\pelk, else AppData\Local\pelk under
// %USERPROFILE%; elsewhere $XDG_DATA_HOME/pelk, else ~/.local/share/pelk. Only absolute folders
// from the environment count. Fails with IO "cannot determine the user's data folder" when none
// can be found.
Result<std::filesystem::path> default_data_dir();

// The absolute, normalised root an explicit --home / PELK_HOME text names; on Windows every '/'
// is read as '\' first.
std::filesystem::path data_root_from_text(std::string_view text);

// The folder --home / PELK_HOME names, else the default, as it stands: nothing is made or checked
// (for a command that leaves the folder as it is).
Result<DataDir> locate_data_dir(const std::optional<std::string>& home);

// Makes the chosen folder (or the default) ready: the root and its fixed sub-folders exist and
// the root is owner-only. Fails with IO "create {}: {}" naming the first folder that could not
// be made.
Result<DataDir> prepare_data_dir(const std::optional<std::string>& home);

// The installation identifier in instance.id (12 lower-case hex digits), created on first use.
Result<std::string> load_or_create_instance_id(const DataDir& dir);
// The identifier as it stands: none when instance.id is missing or empty. Writes nothing.
Result<std::optional<std::string>> load_instance_id(const DataDir& dir);

// "pelk-{user}-{12 hex}": one name per user and data folder, for the daemon's socket.
std::string user_scoped_name(const DataDir& dir);

}  // namespace pelk
