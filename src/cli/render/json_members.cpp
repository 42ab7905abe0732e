/*
 * Looks up JSON members without failing: the typed readers build on json_member, which answers
 * null for a non-object or a missing key.
 */
#include "cli/render/json_members.h"

#include "core/json/value.h"

namespace pelk::cli {

// The pointer refers into `object` and is valid while that lives unchanged.
const JsonValue* json_member(const JsonValue& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_text_member(const JsonValue& object, const char* key) {
  const JsonValue* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> json_count_member(const JsonValue& object, const char* key) {
  const JsonValue* v = json_member(object, key);
  if (!v) return std::nullopt;
  // Non-negative integers may be stored as signed or unsigned; both are accepted.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace pelk::cli
