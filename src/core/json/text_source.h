// JSON text read field by field (the request line of the local channel, stored records), and text kept
// whole and read later once its type is known (params sent before their method).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/json/source.h"
#include "core/json/text_reader.h"

namespace pelk {

class JsonTextSource final : public JsonSource {
 public:
  // Reads `text` from its start; `initial_depth` counts objects the caller already opened elsewhere.
  explicit JsonTextSource(std::string_view text, int max_depth = JsonTextReader::kDefaultMaxDepth,
                          int initial_depth = 0);

  // Reads one value that was kept whole by capture() (so it is well-formed and within the nesting
  // limit). Its errors all carry `at`, where the reader of the enclosing text stood when the value was
  // handed over, and an array with too many elements is named by its length ("elements in sequence").
  static JsonTextSource buffered(std::string_view captured, std::optional<JsonPosition> at);

  JsonRoad road() const override { return buffered_ ? JsonRoad::Buffered : JsonRoad::Text; }
  Decoded<JsonKind> peek() override;
  DecodeStatus take_null() override;
  Decoded<bool> take_bool() override;
  Decoded<JsonNumber> take_number() override;
  Decoded<std::string> take_string() override;
  Decoded<std::string> take_unexpected() override;
  DecodeStatus skip() override;
  DecodeStatus enter_object() override;
  Decoded<std::optional<std::string>> next_key() override;
  Decoded<std::size_t> object_size() override;
  DecodeStatus enter_array() override;
  Decoded<bool> next_element() override;
  DecodeStatus end_array(std::size_t read) override;
  DecodeError error(std::string message) const override;

  // Checks the next value for well-formedness and nesting, and returns its text for later reading.
  Decoded<std::string_view> capture();
  // The member that follows a one-key object read as an enumeration: only "}" may come next.
  DecodeStatus close_single_entry_object();
  // After the top-level value: only white space may follow.
  DecodeStatus finish();
  JsonPosition position() const { return reader_.position(); }
  JsonTextReader& reader() { return reader_; }

 private:
  struct Frame {
    bool object;
    bool first;
  };
  DecodeStatus before_value();  // the colon after a key, then white space
  // Steps to the next member or element of the innermost container; false when it closes (it is left).
  Decoded<bool> advance(unsigned char close, std::string_view eof, std::string_view comma_or_end);
  DecodeError restamp(DecodeError e) const;
  template <class T>
  Decoded<T> restamped(Decoded<T> r) const {
    if (!r && buffered_) return decode_fail(restamp(std::move(r.error())));
    return r;
  }

  JsonTextReader reader_;
  std::vector<Frame> frames_;
  bool need_colon_ = false;
  bool buffered_ = false;
  std::optional<JsonPosition> at_;
};

}  // namespace pelk
