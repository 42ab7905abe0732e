/*
 * Parses a forward definition in two steps: the text is cut into parts at its colons, then the
 * number of parts decides what each one means. Ports are checked last, and a bad one is reported
 * with the whole spec quoted, not just the part. Nothing is resolved or bound here.
 */
#include "engine/forward/forward_spec.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace pelk {
namespace {

constexpr std::string_view kDefaultBind = "127.0.0.1";

// Splits at every ':' outside square brackets; the brackets themselves are dropped. An unclosed
// '[' keeps every later ':' in the current part.
std::vector<std::string> split_spec(std::string_view text) {
  // Starts with one empty part, so the result is never empty: "" gives one part and "80:" gives
  // two, the second empty.
  std::vector<std::string> parts(1);
  // Brackets keep an IPv6 address whole: "[::1]:8080:db:5432" becomes "::1", "8080", "db" and
  // "5432".
  long depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == ':' && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// An unsigned 16-bit decimal: an optional '+', then at least one digit.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so `value` is at most 65535 before the next multiplication and
    // cannot overflow 32 bits. Leading zeros are fine: "00080" reads as 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Error bad_port(std::string_view text) { return error_new(ErrorCode::Usage, fmt::format("bad port in '{}'", text)); }

}  // namespace

Result<ForwardSpec> parse_forward_spec(ForwardKind kind, std::string_view text) {
  std::vector<std::string> parts = split_spec(text);
  ForwardSpec spec;
  spec.kind = kind;
  std::string bind_port;
  std::string target_port;
  if (kind == ForwardKind::Dynamic) {
    if (parts.size() == 1) {
      spec.bind_addr = kDefaultBind;
      bind_port = parts[0];
    } else if (parts.size() == 2) {
      spec.bind_addr = parts[0];
      bind_port = parts[1];
    } else {
      return fail(ErrorCode::Usage, fmt::format("bad dynamic forward spec '{}' (expected [bind:]port)", text));
    }
  } else {
    if (parts.size() == 3) {
      spec.bind_addr = kDefaultBind;
      bind_port = parts[0];
      spec.target_host = parts[1];
      target_port = parts[2];
    } else if (parts.size() == 4) {
      spec.bind_addr = parts[0];
      bind_port = parts[1];
      spec.target_host = parts[2];
      target_port = parts[3];
    } else {
      return fail(ErrorCode::Usage, fmt::format("bad forward spec '{}' (expected [bind:]port:host:hostport)", text));
    }
  }
  auto bind = read_port(bind_port);
  if (!bind) return fail(bad_port(text));
  spec.bind_port = *bind;
  // A dynamic forward keeps its target host empty and its target port unset, since it has no fixed
  // target.
  if (kind != ForwardKind::Dynamic) {
    auto target = read_port(target_port);
    if (!target) return fail(bad_port(text));
    spec.target_port = *target;
  }
  return spec;
}

}  // namespace pelk
