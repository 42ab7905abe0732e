/*
 * Lays out a JSON value as indented text in one recursive walk, with every level appending to the
 * same string.
 */
#include "update/pretty_json.h"

#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk::update {
namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write(std::string& out, const JsonValue& v, int level) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      // The separator goes before each member, so the last one has no comma after it. An object
      // {"a":1} at level 0 becomes "{", a line with two spaces and the member, then "}" on its own
      // line.
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, level + 1);
      append_json_string(out, key);
      out += ": ";
      write(out, item, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, level + 1);
      write(out, item, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += ']';
  } else {
    // Anything that is neither object nor array fits on one line and needs no level.
    append_json_value(out, v);
  }
}

}  // namespace

std::string pretty_json_text(const JsonValue& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace pelk::update
