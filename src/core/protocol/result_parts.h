// Parts of daemon results that the client reads back: one captured output stream (`Truncated`), a
// host's facts and a host's operating system. Each is read as an object or as an array of its fields in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/text/truncate.h"  // Truncated

namespace pelk {

// What a host test learned about a host; every field may be unknown.
struct Facts {
  std::optional<std::string> os;
  std::optional<std::string> os_pretty;
  std::optional<std::string> kernel;
  std::optional<std::string> arch;
  std::optional<std::string> hostname;
  std::optional<std::string> last_ok;
  std::optional<std::string> last_addr;
  std::optional<std::string> charmap;
  std::optional<std::string> utf8_locale;
  bool operator==(const Facts&) const = default;
};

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
