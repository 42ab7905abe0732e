/*
 * Maps port-forward records to and from JSON and builds the one-line text that names a forward.
 * Each record type has a schema tying JSON names to struct members, and the codec lines at the end
 * build on those schemas; ForwardInfo nests ForwardSpec, which in turn holds the kind. The text
 * helpers stand apart from the JSON side: forward_description formats both ends through
 * address_and_port and then picks a layout by kind.
 */
#include "core/protocol/forward_records.h"

#include <fmt/format.h>

#include "core/protocol/result_codec_impl.h"

namespace pelk {

std::span<const std::string_view> json_enum_names(std::type_identity<ForwardKind>) {
  // Listed in the enumerators' order, so position 0 is Local and position 2 is Dynamic; a new or
  // moved enumerator needs the same change here.
  static constexpr std::string_view kNames[] = {"local", "remote", "dynamic"};
  return kNames;
}

const JsonRecordSchema<ForwardSpec>& json_schema_of(std::type_identity<ForwardSpec>) {
  using S = ForwardSpec;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // good and concurrent first calls build it once.
  static const auto schema = json_record<S>("Spec", {
      required_field<&S::kind>("kind"),
      required_field<&S::bind_addr>("bind_addr"),
      required_field<&S::bind_port>("bind_port"),
      required_field<&S::target_host>("target_host"),
      required_field<&S::target_port>("target_port"),
  });
  return schema;
}

const JsonRecordSchema<ForwardInfo>& json_schema_of(std::type_identity<ForwardInfo>) {
  using F = ForwardInfo;
  static const auto schema = json_record<F>("ForwardInfo", {
      required_field<&F::id>("id"),
      required_field<&F::host>("host"),
      required_field<&F::spec>("spec"),
      required_field<&F::created_at>("created_at"),
      required_field<&F::connections>("connections"),
      required_field<&F::alive>("alive"),
      required_field<&F::description>("description"),
      defaulted_field<&F::failures>("failures"),
      optional_field<&F::last_error>("last_error", kOmitNone),
      defaulted_field<&F::reconnects>("reconnects"),
  });
  return schema;
}

std::string address_and_port(std::string_view address, std::uint32_t port) {
  // A colon inside the address marks it as IPv6: "::1" with 8080 becomes "[::1]:8080", while
  // "[::1]" is not wrapped twice and "web1" gives "web1:8080".
  if (address.find(':') != std::string_view::npos && !address.starts_with('[')) {
    return fmt::format("[{}]:{}", address, port);
  }
  return fmt::format("{}:{}", address, port);
}

std::string forward_description(std::string_view host, const ForwardSpec& spec) {
  const std::string bind = address_and_port(spec.bind_addr, spec.bind_port);
  const std::string target = address_and_port(spec.target_host, spec.target_port);
  switch (spec.kind) {
    case ForwardKind::Local: return fmt::format("local {} -> ({}) {}", bind, host, target);
    case ForwardKind::Remote: return fmt::format("({}) {} -> local {}", host, bind, target);
    // Leaves the switch for the return below, which never uses target; for a dynamic forward's
    // empty host and port 0 that text would be just ":0".
    case ForwardKind::Dynamic: break;
  }
  return fmt::format("socks5 {} -> out via ({})", bind, host);
}

Decoded<ForwardKind> deserialize_forward_kind(JsonValue value) {
  JsonValueSource source(value);
  return read_json_enum<ForwardKind>(source);
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::ForwardSpec);
PELK_RESULT_CODEC(pelk::ForwardInfo);
