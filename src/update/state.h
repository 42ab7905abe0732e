// state.json: what the updater remembers on this machine between runs (its identity, failure
// counts, blocked releases, the install waiting for its self-test, the newest manifest seen and the
// release last installed). Loading never fails: anything unreadable gives a fresh state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json/schema_fwd.h"
#include "core/time.h"
#include "update/manifest_records.h"

namespace pelk::update {

struct Failures {
  std::string bundle;
  std::uint32_t download = 0;
  std::uint32_t install = 0;
  std::optional<SystemTime> tripped_at;
  bool operator==(const Failures&) const = default;
};

struct ProcessStamp {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ProcessStamp&) const = default;
};

struct PendingFile {
  std::string name;
  std::string new_sha256;
  std::optional<std::string> old_sha256;
  std::optional<std::string> backup;  // a file name inside the update folder
  bool operator==(const PendingFile&) const = default;
};

struct Pending {
  std::string bundle;
  std::uint32_t epoch = 0;
  std::string version;
  std::vector<PendingFile> files;
  bool self_test_passed = false;
  std::uint32_t crashes = 0;
  std::optional<ProcessStamp> last_start;
  bool last_exit_clean = false;
  SystemTime at;
  bool operator==(const Pending&) const = default;
};

struct Seen {
  std::uint32_t epoch = 0;
  SystemTime issued;
  bool operator==(const Seen&) const = default;
};

struct Installed {
  std::string bundle;
  std::uint32_t epoch = 0;
  std::string version;
  std::string display;
  SystemTime at;
  Notes notes;
  bool operator==(const Installed&) const = default;
};

struct State {
  std::string machine_id;
  std::optional<Failures> failures;
  std::vector<std::string> blocked;
  std::optional<Pending> pending;
  std::optional<Seen> seen;
  std::optional<Installed> installed;
  bool operator==(const State&) const = default;
};

// A new identity (16 random bytes as 32 lower-case hex digits) and nothing else.
State default_update_state();
State load_update_state(const std::filesystem::path& path);
Result<void> save_update_state(const State& state, const std::filesystem::path& path);
// The indented JSON form of the file, members in declared order, no line end after the last "}".
std::string update_state_text(const State& state);

}  // namespace pelk::update

namespace pelk {
const JsonRecordSchema<update::Failures>& json_schema_of(std::type_identity<update::Failures>);
const JsonRecordSchema<update::ProcessStamp>& json_schema_of(std::type_identity<update::ProcessStamp>);
const JsonRecordSchema<update::PendingFile>& json_schema_of(std::type_identity<update::PendingFile>);
const JsonRecordSchema<update::Pending>& json_schema_of(std::type_identity<update::Pending>);
const JsonRecordSchema<update::Seen>& json_schema_of(std::type_identity<update::Seen>);
const JsonRecordSchema<update::Installed>& json_schema_of(std::type_identity<update::Installed>);
const JsonRecordSchema<update::State>& json_schema_of(std::type_identity<update::State>);
}  // namespace pelk
