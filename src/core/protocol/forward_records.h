// A port forward as the daemon reports it: its `ForwardInfo` with the definition nested as a
// `ForwardSpec` (read back as "struct Spec"). Write and read them with result_codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json/decode_error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"
#include "core/protocol/result_codec.h"

namespace pelk {

// -L, -R and -D (SOCKS5); written by name.
enum class ForwardKind : std::uint8_t { Local, Remote, Dynamic };

std::span<const std::string_view> json_enum_names(std::type_identity<ForwardKind>);

struct ForwardSpec {
  ForwardKind kind = ForwardKind::Local;
  std::string bind_addr;
  std::uint16_t bind_port = 0;
  std::string target_host;  // a dynamic forward has none: "" and 0
  std::uint16_t target_port = 0;
  bool operator==(const ForwardSpec&) const = default;
};

struct ForwardInfo {
  std::string id;  // "f" and 5 random characters
  std::string host;
  ForwardSpec spec;
  std::string created_at;
  std::uint64_t connections = 0;
  bool alive = false;
  std::string description;
  std::uint64_t failures = 0;
  std::optional<std::string> last_error;
  std::uint64_t reconnects = 0;
  bool operator==(const ForwardInfo&) const = default;
};

const JsonRecordSchema<ForwardSpec>& json_schema_of(std::type_identity<ForwardSpec>);
const JsonRecordSchema<ForwardInfo>& json_schema_of(std::type_identity<ForwardInfo>);

// The one line naming a forward: "local {}:{} -> ({}) {}:{}", "({}) {}:{} -> local {}:{}" or
// "socks5 {}:{} -> out via ({})".
std::string forward_description(std::string_view host, const ForwardSpec& spec);

// "ADDRESS:PORT", with an IPv6 address in brackets ("[::1]:8080") so the port stays readable and the
// text can be pasted where an address and port are expected.
std::string address_and_port(std::string_view address, std::uint32_t port);

// A kind from a value (consumed): a name, or {"name": null}.
Decoded<ForwardKind> deserialize_forward_kind(JsonValue value);

}  // namespace pelk
