#include "core/json/server_texts.h"

#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/text/terminal_text.h"

namespace pelk {

void clean_server_texts(JsonValue& value) {
  // Walked with a list, not by recursion: the depth is the result's own, but nothing here needs
  // to trust that.
  std::vector<JsonValue*> pending{&value};
  while (!pending.empty()) {
    JsonValue* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      std::string& text = v->get_ref<std::string&>();
      text = clean_terminal_text(text);
    } else if (v->is_array()) {
      for (JsonValue& item : *v) pending.push_back(&item);
    } else if (v->is_object()) {
      JsonValue cleaned = JsonValue::object();
      for (auto& [name, member] : v->items()) cleaned[clean_terminal_text(name)] = std::move(member);
      *v = std::move(cleaned);
      for (auto& [name, member] : v->items()) pending.push_back(&member);
    }
  }
}

}  // namespace pelk
