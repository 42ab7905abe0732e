/*
 * Turns an Envelope into one line of JSON and back. Encoding writes the members in a fixed order
 * into a reserved string. Decoding walks the object key by key, sends each known key to
 * read_member, and records it in a bit set that catches duplicates and missing members. The first
 * error ends the decoding, so a partly filled envelope is never returned.
 */
#include "core/channel/envelope.h"

#include <array>
#include <bitset>

#include <fmt/format.h>

#include "core/json/read.h"
#include "core/json/text_source.h"
#include "core/json/writer.h"
#include "core/protocol/request_json.h"

namespace pelk {
namespace {

// The values index kNames and the seen bits, so both lists must keep the same order. kMemberCount
// is the array size and also the answer for an unknown key.
enum Member : std::size_t { kToken, kVersion, kClientPid, kClientCwd, kObserver, kRequest, kMemberCount };
constexpr std::array<std::string_view, kMemberCount> kNames{"token",    "version", "client_pid",
                                                            "client_cwd", "observer", "request"};

std::size_t member_index(std::string_view key) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return i;
  }
  return kMemberCount;
}

DecodeStatus read_member(std::size_t member, JsonTextSource& s, Envelope& e) {
  switch (member) {
    case kToken:
    case kVersion: {
      auto text = read_json_text(s);
      if (!text) return decode_fail(text.error());
      (member == kToken ? e.token : e.version) = std::move(*text);
      return {};
    }
    case kClientPid: {
      // The upper bound makes the narrowing cast below lossless.
      auto pid = read_json_unsigned(s, 0xFFFFFFFF, "u32");
      if (!pid) return decode_fail(pid.error());
      e.client_pid = static_cast<std::uint32_t>(*pid);
      return {};
    }
    case kClientCwd: {
      // A null is consumed here and leaves client_cwd unset, the same outcome as a missing member,
      // though a second client_cwd still counts as a duplicate.
      auto is_null = take_json_null(s);
      if (!is_null) return decode_fail(is_null.error());
      if (*is_null) return {};
      auto text = read_json_text(s);
      if (!text) return decode_fail(text.error());
      e.client_cwd = std::move(*text);
      return {};
    }
    case kObserver: {
      auto flag = read_json_bool(s);
      if (!flag) return decode_fail(flag.error());
      e.observer = *flag;
      return {};
    }
    // Reached for kRequest alone, because decode_envelope skips unknown keys before calling
    // read_member.
    default: {
      auto request = deserialize_request_json(s);
      if (!request) return decode_fail(request.error());
      e.request = std::move(*request);
      return {};
    }
  }
}

}  // namespace

std::string encode_envelope(const Envelope& envelope) { return encode_envelope(envelope, envelope.request); }

std::string encode_envelope(const Envelope& envelope, const Request& request) {
  std::string out;
  // Room for the large texts up front: growing a line of many megabytes step by step copies it
  // each time into fresh memory.
  out.reserve(256 + envelope.token.size() + envelope.version.size() + request_text_size_hint(request));
  JsonObjectWriter w(out);
  w.write_text("token", envelope.token);
  w.write_text("version", envelope.version);
  w.write_u64("client_pid", envelope.client_pid);
  w.write_optional_text("client_cwd", envelope.client_cwd);
  // Omitted when false; the decoder then keeps the field's default, which is false as well.
  if (envelope.observer) w.write_bool("observer", true);
  serialize_request_json(request, w);
  w.close();
  return out;
}

Decoded<Envelope> decode_envelope(std::string_view line) {
  JsonTextSource s(line);
  auto kind = s.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind != JsonKind::Object) return decode_fail(json_invalid_type(s, "struct Envelope"));
  if (auto ok = s.enter_object(); !ok) return decode_fail(ok.error());
  Envelope envelope;
  std::bitset<kMemberCount> seen;
  for (;;) {
    auto key = s.next_key();
    if (!key) return decode_fail(key.error());
    // A successful read without a key marks the end of the object.
    if (!*key) break;
    std::size_t member = member_index(**key);
    if (member == kMemberCount) {
      // The value of an unknown key must still be consumed, or the next read would start in the
      // middle of it.
      if (auto ok = s.skip(); !ok) return decode_fail(ok.error());
      continue;
    }
    // Checked before the value is read, so a repeated member never overwrites the first one.
    if (seen[member]) return decode_fail(s.error(fmt::format("duplicate field `{}`", kNames[member])));
    seen.set(member);
    if (auto ok = read_member(member, s, envelope); !ok) return decode_fail(ok.error());
  }
  // Checked in this order, so a line lacking both token and request reports the token.
  for (std::size_t member : {kToken, kVersion, kClientPid, kRequest}) {
    if (!seen[member]) return decode_fail(s.error(fmt::format("missing field `{}`", kNames[member])));
  }
  if (auto ok = s.finish(); !ok) return decode_fail(ok.error());
  return envelope;
}

}  // namespace pelk
