// persistent.json in the sessions folder: one record per session held by tmux on its host, so a
// later daemon can find the tmux session again, list it while detached, or close it unattached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json/schema_fwd.h"
#include "core/protocol/session_records.h"

namespace pelk {

struct PersistRec {
  std::string id;
  std::optional<std::string> name;
  std::string host;
  std::string tmux;
  std::string owner;
  std::string created_at;
  std::string transcript;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> encoding;
  bool no_autofill = false;
  bool operator==(const PersistRec&) const = default;
};
const JsonRecordSchema<PersistRec>& json_schema_of(std::type_identity<PersistRec>);

// `data_dir` is the data folder; the file is sessions/persistent.json inside it. A missing or
// unreadable file, or one that is not a whole valid list, reads as empty.
std::vector<PersistRec> load_persistent_sessions(const std::filesystem::path& data_dir);
// The same, but a file that is there and does not read (damaged, cut short, a folder or a pipe in
// its place) is IO "{path} does not read as a list of persistent sessions", with a hint, never an
// empty list: for answers that must not hide the sessions it lists.
Result<std::vector<PersistRec>> read_persistent_sessions(const std::filesystem::path& data_dir);
// The first record whose id, or else name, equals `key`; none when no record has it. A file that
// does not read is read_persistent_sessions's error: the session may well be one it lists.
Result<std::optional<PersistRec>> find_persistent_session(const std::filesystem::path& data_dir,
                                                          const std::string& key);
// Replaces records of the same id (and of the same name on the same host), appending this one.
Result<void> save_persistent_session(const std::filesystem::path& data_dir, const PersistRec& record);
Result<void> remove_persistent_session(const std::filesystem::path& data_dir, const std::string& id);
// The file's text for a list (two-space indent; "[]" when empty).
std::string persistent_sessions_text(const std::vector<PersistRec>& records);

SessionInfo session_info_from_persist_record(const PersistRec& record);

}  // namespace pelk
