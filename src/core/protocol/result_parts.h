// Parts of daemon results that the client reads back: one captured output stream (`Truncated`), a
// host's facts and a host's operating system. Each reads as an object or as an array of its fields
// in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/protocol/host_facts.h"
#include "core/text/truncate.h"  // Truncated

namespace pelk {

// The host's system in a status report.
struct OsInfo {
  std::string kind;
  std::optional<std::string> name;
  std::string kernel;
  std::string arch;
  std::string hostname;
  std::uint64_t uptime_secs = 0;
  bool operator==(const OsInfo&) const = default;
};

const JsonRecordSchema<Truncated>& json_schema_of(std::type_identity<Truncated>);
const JsonRecordSchema<Facts>& json_schema_of(std::type_identity<Facts>);
const JsonRecordSchema<OsInfo>& json_schema_of(std::type_identity<OsInfo>);

}  // namespace pelk
