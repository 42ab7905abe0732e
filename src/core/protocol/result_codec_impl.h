// Definitions behind result_codec.h, for the .cpp of a record family only: it includes this after its
// schemas and instantiates the codec for each record with PELK_RESULT_CODEC(Record).
#pragma once

#include "core/json/schema.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/type_descriptions.h"

namespace pelk {

// These bodies are visible only where this header is included; other callers link against the
// instantiations that PELK_RESULT_CODEC emits.
template <class R>
std::string result_json_text(const R& record) {
  return to_json_text(record);
}

template <class R>
JsonValue result_to_value(const R& record) {
  return to_json_value(record);
}

template <class R>
JsonValue result_list_to_value(const std::vector<R>& records) {
  return list_to_json_value(records);
}

// Appends each record straight to one string, with no value tree for the list in between. An empty
// list gives "[]".
template <class R>
std::string result_list_json_text(const std::vector<R>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The comma goes before every element but the first, so two records give "[{...},{...}]" with
    // none trailing.
    if (i) out += ',';
    write_json_record(out, records[i]);
  }
  out += ']';
  return out;
}

template <class R>
Decoded<R> result_from_value(JsonValue value) {
  return from_json_value<R>(std::move(value));
}

template <class R>
Decoded<std::vector<R>> result_list_from_value(JsonValue value) {
  return list_from_json_value<R>(std::move(value));
}

template <class R>
Result<R> decode_result(JsonValue value) {
  auto r = from_json_value<R>(std::move(value));
  // The error check comes first because the result holds a record to move out only on success.
  if (!r) return fail(unexpected_response_error(r.error()));
  return std::move(*r);
}

// It is all or nothing: when an element fails, the caller gets the error and no partial list.
template <class R>
Result<std::vector<R>> decode_result_list(JsonValue value) {
  auto r = list_from_json_value<R>(std::move(value));
  if (!r) return fail(unexpected_response_error(r.error()));
  return std::move(*r);
}

// A member type (a map, a list) read alone from a value tree (consumed), by its rules inside a record.
template <class T>
Decoded<T> member_from_value(JsonValue value) {
  // The source reads from the local `value`, which stays alive until the read below is done.
  JsonValueSource source(value);
  // The codec fills an existing object, so T must be default-constructible. On failure the
  // half-filled object is dropped and only the error is returned.
  T out{};
  if (auto ok = json_detail::Codec<T>::read(source, out, {}); !ok) return decode_fail(ok.error());
  return out;
}

}  // namespace pelk

// A function template added to result_codec.h for these callers needs a line here too, or they
// fail to link. The last line has no semicolon, so the use supplies it. The record is a single
// macro argument, so a type with a bare comma in its name needs an alias.
#define PELK_RESULT_CODEC(R)                                                                   \
  template std::string pelk::result_json_text<R>(const R&);                                    \
  template pelk::JsonValue pelk::result_to_value<R>(const R&);                                 \
  template pelk::JsonValue pelk::result_list_to_value<R>(const std::vector<R>&);               \
  template std::string pelk::result_list_json_text<R>(const std::vector<R>&);                  \
  template pelk::Decoded<R> pelk::result_from_value<R>(pelk::JsonValue);                       \
  template pelk::Decoded<std::vector<R>> pelk::result_list_from_value<R>(pelk::JsonValue);     \
  template pelk::Result<R> pelk::decode_result<R>(pelk::JsonValue);                            \
  template pelk::Result<std::vector<R>> pelk::decode_result_list<R>(pelk::JsonValue)
