// A parsed JSON value tree read field by field (requests built by the MCP server, daemon results on the
// client). The tree is consumed: texts are moved out of it. In buffered mode it stands for params that
// arrived before their method, and an over-long array is named by its length "in sequence".
#pragma once

#include <cstddef>
#include <vector>

#include "core/json/source.h"
#include "core/json/value_fwd.h"

namespace pelk {

class JsonValueSource final : public JsonSource {
 public:
  explicit JsonValueSource(JsonValue& value, bool buffered = false);
  ~JsonValueSource() override;

  JsonRoad road() const override { return buffered_ ? JsonRoad::Buffered : JsonRoad::Value; }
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
  DecodeError error(std::string message) const override { return DecodeError{std::move(message), std::nullopt}; }

  // The value the source stands at, for a caller that keeps it to read later.
  JsonValue* current() { return current_; }

 private:
  struct Frame {
    JsonValue* container;
    std::size_t next;
  };
  JsonValue* current_;
  std::vector<Frame> frames_;
  bool buffered_;
};

}  // namespace pelk
