/*
 * Rewrites command-line flags in messages as the argument names of one tool. The
 * name_tool_arguments overloads pick the text out of an error or an answer, and
 * with_tool_argument_names walks it once from left to right, checking each flag against the names
 * the tool's catalogue entry declares. Nothing is kept between calls.
 */
#include "cli/mcp/argument_names.h"

#include <set>

#include "cli/mcp/catalogue.h"
#include "core/json/value.h"

namespace pelk::mcp {
namespace {

std::set<std::string> tool_arguments(std::string_view tool) {
  // A tool the catalogue does not have leaves this set empty, and the text then comes out
  // unchanged.
  std::set<std::string> names;
  const JsonValue catalogue = mcp_tool_catalogue();
  for (const JsonValue& entry : catalogue) {
    if (entry["name"].get_ref<const std::string&>() != tool) continue;
    for (const auto& [name, schema] : entry["inputSchema"]["properties"].items()) names.insert(name);
  }
  return names;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// A flag starts a word: after a blank or an opening mark, never inside a path or another name.
bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  return before == ' ' || before == '(' || before == '\'' || before == '"' || before == ',';
}

}  // namespace

std::string with_tool_argument_names(std::string_view text, std::string_view tool) {
  const std::set<std::string> arguments = tool_arguments(tool);
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // The mark itself is copied below like any other character. With no closing mark, the rest of
    // the text counts as quoted.
    if (text[i] == '`') quoted = !quoted;
    if (!quoted && text.compare(i, 2, "--") == 0 && starts_word(text, i)) {
      std::size_t end = i + 2;
      while (end < text.size() && is_name_char(text[end])) ++end;
      std::string name(text.substr(i + 2, end - i - 2));
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      // For pelk_file, "--expect-sha256" gives the name "expect_sha256", which is in the set and
      // replaces the whole flag. An unknown flag falls through and is copied as it stands.
      if (!name.empty() && arguments.contains(name)) {
        out += name;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

void name_tool_arguments(Error& error, std::string_view tool) {
  error.message = with_tool_argument_names(error.message, tool);
  if (error.hint) error.hint = with_tool_argument_names(*error.hint, tool);
}

void name_tool_arguments(JsonValue& answer, std::string_view tool) {
  if (!answer.is_object()) return;
  auto hint = answer.find("hint");
  if (hint == answer.end() || !hint->is_string()) return;
  *hint = with_tool_argument_names(hint->get_ref<const std::string&>(), tool);
}

}  // namespace pelk::mcp
