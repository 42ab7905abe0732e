// What the job methods answer: a job's `JobStatus` and one `JobLogs` slice of its log. Absent values are
// left out, never null. Write and read them with result_codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/protocol/enums.h"
#include "core/protocol/result_codec.h"

namespace pelk {

struct JobStatus {
  std::string id;
  std::string host;
  std::optional<std::string> name;
  std::string command;
  RunState state = RunState::Running;
  std::optional<std::int64_t> exit_code;
  std::string started_at;
  std::uint64_t log_bytes = 0;
  std::string log_path;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> tail;
  std::optional<std::string> hint;
  bool operator==(const JobStatus&) const = default;
};

// `next_offset` and `log_bytes` count bytes of the remote log; `more` is next_offset < log_bytes.
struct JobLogs {
  std::string id;
  RunState state = RunState::Running;
  std::optional<std::int64_t> exit_code;
  std::string output;
  std::uint64_t next_offset = 0;
  std::uint64_t log_bytes = 0;
  bool more = false;
  bool operator==(const JobLogs&) const = default;
};

const JsonRecordSchema<JobStatus>& json_schema_of(std::type_identity<JobStatus>);
const JsonRecordSchema<JobLogs>& json_schema_of(std::type_identity<JobLogs>);

}  // namespace pelk
