// Host-related records as results carry them: a host test's `HostTestResult`, the pool's connection rows
// of `daemon_status`, a managed key's `KeyInfo`, the `Facts` learned about a host, and a path as a JSON
// string. The saved `Host` and the configuration have their writers beside their stores
// (store/host_json.h, store/config_json.h). Write and read them with result_codec.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"
#include "core/protocol/host_facts.h"
#include "core/protocol/key_info.h"
#include "core/protocol/result_codec.h"

namespace pelk {

// A test that fails answers an Error instead, so a produced result always has `ok` true.
struct HostTestResult {
  std::string host;
  bool ok = true;
  std::string auth;  // "publickey(agent)", "password", ...
  std::uint64_t connect_ms = 0;
  Facts facts;  // always written, {} when nothing is known
  std::optional<std::string> host_key;
  std::optional<std::string> banner;
  bool operator==(const HostTestResult&) const = default;
};

// One open pooled connection; `conns` counts it and the live jump-host connections behind it and is
// left out when 1.
struct PoolConnectionRow {
  std::string alias;
  std::string auth;
  std::uint64_t age_secs = 0;
  std::uint64_t idle_secs = 0;
  std::uint64_t conns = 1;
  bool operator==(const PoolConnectionRow&) const = default;
};

const JsonRecordSchema<HostTestResult>& json_schema_of(std::type_identity<HostTestResult>);
const JsonRecordSchema<PoolConnectionRow>& json_schema_of(std::type_identity<PoolConnectionRow>);
const JsonRecordSchema<KeyInfo>& json_schema_of(std::type_identity<KeyInfo>);
// Facts: its schema is in core/protocol/result_parts.h; result_codec.h serves it too.

// A path as a JSON string, or INTERNAL "path contains invalid UTF-8 characters".
Result<JsonValue> utf8_bytes_to_value(const std::filesystem::path& path);

}  // namespace pelk
