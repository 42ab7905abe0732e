// One JSON value to be read field by field, wherever it is held: straight from JSON text, from text that
// was kept whole before its type was known ("buffered"), or from a parsed value tree. The record readers
// are written once against this interface; the three roads differ only in what they can hold (repeated
// keys, positions) and in the wording of an array that has more elements than the record reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/decode_error.h"
#include "core/json/kinds.h"

namespace pelk {

enum class JsonRoad : std::uint8_t { Text, Buffered, Value };

class JsonSource {
 public:
  virtual ~JsonSource() = default;

  virtual JsonRoad road() const = 0;

  // The kind of the next value, without taking it (a text source skips white space first).
  virtual Decoded<JsonKind> peek() = 0;
  virtual DecodeStatus take_null() = 0;
  virtual Decoded<bool> take_bool() = 0;
  virtual Decoded<JsonNumber> take_number() = 0;
  virtual Decoded<std::string> take_string() = 0;
  // Names the next value the way type errors do ("null", "boolean `true`", "integer `5`",
  // "floating point `2.5`", "string \"abc\"", "sequence", "map"), taking a scalar but leaving an array
  // or object in place. Received text is cut at 64 bytes.
  virtual Decoded<std::string> take_unexpected() = 0;
  // Drops the next value whatever it holds.
  virtual DecodeStatus skip() = 0;

  virtual DecodeStatus enter_object() = 0;
  // The next key of the open object, or none once it ends (the object is then left). The caller must
  // then take or skip the member's value.
  virtual Decoded<std::optional<std::string>> next_key() = 0;
  // How many members the next value (an object) holds; only buffered and value sources know it.
  virtual Decoded<std::size_t> object_size() = 0;

  virtual DecodeStatus enter_array() = 0;
  // Whether another element follows; at the end the array is left.
  virtual Decoded<bool> next_element() = 0;
  // After the reader took `read` elements and wants no more: leaves the array, refusing any further
  // element ("trailing characters" from text; the array's length on the other roads).
  virtual DecodeStatus end_array(std::size_t read) = 0;

  // An error at the place the source stands (text: line and column; buffered: where the reader of the
  // enclosing text stood when the value was handed over; value: no position).
  virtual DecodeError error(std::string message) const = 0;

  // How take_unexpected names a null: "null", or "unit value" while a record whose reader names a
  // buffered null by what it is held as is read (see JsonRecordSchema::unit_when_buffered).
  std::string_view null_word() const { return null_word_; }
  // Sets the word and returns the one it replaces.
  std::string_view exchange_null_word(std::string_view word) {
    std::swap(word, null_word_);
    return word;
  }

 private:
  std::string_view null_word_ = "null";
};

}  // namespace pelk
