// status.json: the phase and progress of the last update run of a program folder, written whole
// by the run and read back, never failing, for `pelk update status`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/protocol/enums.h"
#include "core/time.h"

namespace pelk::update {

struct UpdateStatus {
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::string> target;
  std::optional<std::string> target_stamp;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> message;
  std::optional<std::string> hint;
  std::optional<SystemTime> checked_at;
  std::string by;
  std::uint32_t pid = 0;
  // When the writer started (platform/process_liveness.h), so that a later process that got the
  // same id is not taken for it; none in files written before it was kept.
  std::optional<std::uint64_t> pid_started;
  SystemTime updated_at{};
  bool operator==(const UpdateStatus&) const = default;
};

// The file form: pretty, absent optional members left out.
std::string update_status_json(const UpdateStatus& status);
// The same members without blanks, as the status view embeds them.
std::string update_status_compact(const UpdateStatus& status);
// None for a missing, unreadable or malformed file; never an error.
std::optional<UpdateStatus> read_update_status(const std::filesystem::path& path);

// A run that was still checking, downloading or installing when its process went away (killed,
// crashed, the machine turned off): its record would show that phase for good.
bool run_was_interrupted(const UpdateStatus& status);

// The record as a reader should take it: an interrupted run becomes an `error` that says where it
// stopped and that `pelk update now` starts it again; any other record is left as it is.
UpdateStatus settle_interrupted_run(UpdateStatus status);

}  // namespace pelk::update

namespace pelk {
const JsonRecordSchema<update::UpdateStatus>& json_schema_of(std::type_identity<update::UpdateStatus>);
}  // namespace pelk
