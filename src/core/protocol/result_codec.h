// The light face of the result records: what the engine and the client call to write a record into a
// `result` value or text and to read it back, without the schema engine in their includes. Each record
// family instantiates these for its records in its own .cpp (result_codec_impl.h), from the one schema
// that also gives its key order, omissions and reader messages.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "core/json/value_fwd.h"

namespace pelk {

// Compact JSON text of one record, byte for byte what printing its value gives.
template <class R>
std::string result_json_text(const R& record);
// The record as a JSON value whose objects keep the record's key order.
template <class R>
JsonValue result_to_value(const R& record);
// A JSON array holding one object per record, in list order.
template <class R>
JsonValue result_list_to_value(const std::vector<R>& records);
// Compact JSON text of such an array.
template <class R>
std::string result_list_json_text(const std::vector<R>& records);

// The record read from a value tree (consumed): an object by keys or an array by position, with the
// reader's own error.
template <class R>
Decoded<R> result_from_value(JsonValue value);
// A JSON array of records ("a sequence"); the first failing element fails the list.
template <class R>
Decoded<std::vector<R>> result_list_from_value(JsonValue value);
// The client's reading of a daemon result: a reader error becomes INTERNAL "unexpected response: {}".
template <class R>
Result<R> decode_result(JsonValue value);
template <class R>
Result<std::vector<R>> decode_result_list(JsonValue value);

// The daemon's refusal of a stored record or a result it cannot handle: INTERNAL "json: {}", no hint.
Error json_error(const DecodeError& error);

}  // namespace pelk
