/*
 * Builds a value tree with an explicit stack in place of recursion, so deep nesting uses heap
 * memory and not the call stack. Each turn of the outer loop reads one value, places it in the
 * innermost open container, and then closes containers until one has another element or key to
 * read. The first failure ends the read and drops the partial tree.
 */
#include "core/json/parse.h"

#include <limits>
#include <vector>

#include "core/json/text_source.h"
#include "core/json/value.h"

namespace pelk {

Decoded<JsonValue> read_json_value(JsonSource& source) {
  struct Frame {
    // Points into the tree under construction. It stays valid because only the top container
    // grows, and the containers below it gain no new child until it is popped.
    JsonValue* container;
    // The key whose value is read next; arrays leave it empty.
    std::string key;
  };
  JsonValue root;
  std::vector<Frame> stack;
  for (;;) {
    auto kind = source.peek();
    if (!kind) return decode_fail(kind.error());
    JsonValue value;
    bool container = false;
    switch (*kind) {
      case JsonKind::Null:
        if (auto ok = source.take_null(); !ok) return decode_fail(ok.error());
        break;
      case JsonKind::Bool: {
        auto b = source.take_bool();
        if (!b) return decode_fail(b.error());
        value = *b;
        break;
      }
      case JsonKind::Number: {
        auto n = source.take_number();
        if (!n) return decode_fail(n.error());
        if (n->form == JsonNumber::Form::U64) value = n->u;
        else if (n->form == JsonNumber::Form::I64) value = n->i;
        else value = n->f;
        break;
      }
      case JsonKind::String: {
        auto s = source.take_string();
        if (!s) return decode_fail(s.error());
        value = std::move(*s);
        break;
      }
      case JsonKind::Array:
        if (auto ok = source.enter_array(); !ok) return decode_fail(ok.error());
        value = JsonValue::array();
        container = true;
        break;
      case JsonKind::Object:
        if (auto ok = source.enter_object(); !ok) return decode_fail(ok.error());
        value = JsonValue::object();
        container = true;
        break;
    }
    // A container is placed while still empty and filled through this pointer, so a finished
    // subtree is never moved into its parent.
    JsonValue* placed;
    if (stack.empty()) {
      root = std::move(value);
      placed = &root;
    } else if (stack.back().container->is_array()) {
      stack.back().container->push_back(std::move(value));
      placed = &stack.back().container->back();
    } else {
      JsonValue& slot = (*stack.back().container)[stack.back().key];
      slot = std::move(value);
      placed = &slot;
    }
    if (container) stack.push_back(Frame{placed, {}});
    // Close finished containers until one wants another value.
    for (;;) {
      // An empty stack means the root is complete; a lone scalar returns here on its first turn.
      if (stack.empty()) return root;
      Frame& top = stack.back();
      if (top.container->is_array()) {
        auto more = source.next_element();
        if (!more) return decode_fail(more.error());
        if (*more) break;
      } else {
        auto key = source.next_key();
        if (!key) return decode_fail(key.error());
        if (*key) {
          top.key = std::move(**key);
          break;
        }
      }
      // In [[1],2], the inner array ends after 1 and is popped, then the outer one reports another
      // element and the outer loop reads 2.
      stack.pop_back();
    }
  }
}

Decoded<JsonValue> parse_json_value(std::string_view text, int max_depth) {
  JsonTextSource source(text, max_depth);
  auto value = read_json_value(source);
  if (!value) return value;
  // read_json_value stops after one value, so whatever follows it is judged here.
  if (auto ok = source.finish(); !ok) return decode_fail(ok.error());
  return value;
}

Decoded<JsonValue> content_to_json_value(std::string_view captured) {
  // Kept values were checked against the nesting limit when they were read.
  return parse_json_value(captured, std::numeric_limits<int>::max());
}

}  // namespace pelk
