/*
 * Serves the same field-by-field calls from a parsed tree. current_ points at the value to read
 * next; next_key() and next_element() move it, while frames_ remembers each open container and the
 * index of its next child. The take calls do not advance anything and expect the kind that peek()
 * reported. Strings are moved out, so the tree must outlive the source, must not change shape
 * meanwhile, and yields its texts only once.
 */
#include "core/json/value_source.h"

#include <fmt/format.h>

#include "core/json/describe.h"
#include "core/json/value.h"

namespace pelk {

JsonValueSource::JsonValueSource(JsonValue& value, bool buffered) : current_(&value), buffered_(buffered) {}
JsonValueSource::~JsonValueSource() = default;

Decoded<JsonKind> JsonValueSource::peek() {
  switch (current_->type()) {
    case JsonValue::value_t::boolean: return JsonKind::Bool;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float: return JsonKind::Number;
    case JsonValue::value_t::string: return JsonKind::String;
    case JsonValue::value_t::array: return JsonKind::Array;
    case JsonValue::value_t::object: return JsonKind::Object;
    // Null lands here, along with the library's kinds that have no JSON form, such as binary.
    default: return JsonKind::Null;
  }
}

DecodeStatus JsonValueSource::take_null() { return {}; }

Decoded<bool> JsonValueSource::take_bool() { return current_->get<bool>(); }

Decoded<JsonNumber> JsonValueSource::take_number() {
  switch (current_->type()) {
    case JsonValue::value_t::number_unsigned: return JsonNumber::from_u64(current_->get<std::uint64_t>());
    case JsonValue::value_t::number_integer: return JsonNumber::from_i64(current_->get<std::int64_t>());
    // Only a float is left once peek() has reported a number.
    default: return JsonNumber::from_f64(current_->get<double>());
  }
}

// Leaves the tree's string in a moved-from state. take_unexpected() reads by const reference
// instead, so a text named in an error stays in place.
Decoded<std::string> JsonValueSource::take_string() { return std::move(current_->get_ref<std::string&>()); }

Decoded<std::string> JsonValueSource::take_unexpected() {
  auto kind = peek();
  switch (*kind) {
    case JsonKind::Null: return std::string(null_word());
    case JsonKind::Bool: return std::string(current_->get<bool>() ? "boolean `true`" : "boolean `false`");
    case JsonKind::Number: return describe_number(*take_number());
    case JsonKind::String: return describe_string(current_->get_ref<const std::string&>());
    case JsonKind::Array: return std::string("sequence");
    case JsonKind::Object: return std::string("map");
  }
  return std::string("value");
}

// Nothing to pass over: the next next_key() or next_element() points current_ elsewhere.
DecodeStatus JsonValueSource::skip() { return {}; }

DecodeStatus JsonValueSource::enter_object() {
  frames_.push_back(Frame{current_, 0});
  return {};
}

Decoded<std::optional<std::string>> JsonValueSource::next_key() {
  Frame& top = frames_.back();
  auto& members = top.container->get_ref<JsonValue::object_t&>();
  if (top.next >= members.size()) {
    frames_.pop_back();
    return std::optional<std::string>();
  }
  // The library's ordered object is a vector of pairs, so a member can be reached by index, in
  // insertion order. The key is copied, while current_ points into the vector itself and would
  // dangle if members were added.
  auto& member = members.begin()[static_cast<std::ptrdiff_t>(top.next++)];
  current_ = &member.second;
  return std::optional<std::string>(member.first);
}

// Meaningful for an object only; the library reports 1 for a scalar and 0 for null.
Decoded<std::size_t> JsonValueSource::object_size() { return current_->size(); }

DecodeStatus JsonValueSource::enter_array() {
  frames_.push_back(Frame{current_, 0});
  return {};
}

Decoded<bool> JsonValueSource::next_element() {
  Frame& top = frames_.back();
  auto& items = top.container->get_ref<JsonValue::array_t&>();
  if (top.next >= items.size()) {
    frames_.pop_back();
    return false;
  }
  current_ = &items[top.next++];
  return true;
}

// Needs the array's frame still open, so it must not follow a next_element() that returned false.
// The length comes from the container, not from the frame's index: with 3 elements and `read` 2, a
// buffered source says "invalid length 3, expected 2 elements in sequence" and a plain one
// "invalid length 3, expected fewer elements in array".
DecodeStatus JsonValueSource::end_array(std::size_t read) {
  std::size_t total = frames_.back().container->size();
  frames_.pop_back();
  if (total == read) return {};
  if (buffered_) {
    return decode_fail(error(fmt::format("invalid length {}, expected {} element{} in sequence", total, read,
                                         read == 1 ? "" : "s")));
  }
  return decode_fail(error(fmt::format("invalid length {}, expected fewer elements in array", total)));
}

}  // namespace pelk
