/*
 * Turns typed values into TOML text. A caller opens tables and adds fields on a TomlDocument; the
 * field writers format a value and hand it to append_field, which adds a line to the body of the
 * table open at that moment. Bodies are kept apart per table and joined in finish, so a parent can
 * still get fields after its sub-tables were closed without them landing under the wrong header.
 * An open must be paired with a close_table, or later fields go into the wrong table.
 */
#include "store/toml_writer.h"

#include <fmt/format.h>

#include "store/record_writer.h"

namespace pelk {
namespace {

// Tab and line feed are allowed raw in the forms that admit them; these are not.
bool is_toml_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// TOML ends a multi-line string at three delimiter quotes in a row, so a text holding such a run
// cannot stand raw between them. The count restarts at any other character: ""a" has runs of 2 and
// 1 and gives false.
bool has_run_of_three(std::string_view text, char quote) {
  int run = 0;
  for (char c : text) {
    run = c == quote ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text, bool keep_line_feeds) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
}

std::string basic_escaped(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, false);
  out += '"';
  return out;
}

// A multi-line string gets a line break after its opening delimiter when the text has a line
// feed: TOML drops that first break when reading, so a leading line feed of the text survives.
std::string multi_line(std::string_view delimiter, std::string_view body, bool has_line_feed) {
  std::string out(delimiter);
  if (has_line_feed) out += '\n';
  out += body;
  out += delimiter;
  return out;
}

// A single text stays on one line even with multiline on. With two or more, the last element also
// gets a comma, which TOML allows in arrays.
std::string text_list(std::span<const std::string> values, bool multiline) {
  if (values.empty()) return "[]";
  if (values.size() == 1 || !multiline) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ", ";
      out += toml_string(values[i]);
    }
    return out + "]";
  }
  std::string out = "[\n";
  for (const auto& v : values) out += "    " + toml_string(v) + ",\n";
  return out + "]";
}

}  // namespace

// Tries the forms from plainest to most escaped and takes the first that can hold the text. For
// example, it's goes in double quotes, while C:\x has a backslash and no single quote, so it goes
// in single quotes, where backslashes are literal.
std::string toml_string(std::string_view text) {
  bool control = false, line_feed = false, dquote = false, squote = false, backslash = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    control |= is_toml_control(c);
    line_feed |= c == '\n';
    dquote |= c == '"';
    squote |= c == '\'';
    backslash |= c == '\\';
  }
  if (!dquote && !backslash && !control && !line_feed) return "\"" + std::string(text) + "\"";
  if (!squote && !control && !line_feed) return "'" + std::string(text) + "'";
  // Triple double quotes still read backslashes as escapes, so a text with a backslash goes on to
  // triple single quotes, which take it as it stands.
  if (!control && !backslash && !has_run_of_three(text, '"')) return multi_line("\"\"\"", text, line_feed);
  if (!control && !has_run_of_three(text, '\'')) return multi_line("'''", text, line_feed);
  // By now a control character or the quote runs rule out the raw forms. A text with line feeds
  // still keeps its lines, with the rest escaped.
  if (line_feed) {
    std::string body;
    append_escaped(body, text, true);
    return multi_line("\"\"\"", body, true);
  }
  return basic_escaped(text);
}

// An empty key is not bare and becomes "". A dot also forces quotes, since a bare a.b would be
// read as key b inside table a.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  bool quote_or_backslash = false, squote = false, control = false;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    bare &= plain;
    quote_or_backslash |= c == '"' || c == '\\';
    squote |= c == '\'';
    control |= c < 0x20 || c == 0x7F;
  }
  if (bare) return std::string(key);
  if (quote_or_backslash && !squote && !control) return "'" + std::string(key) + "'";
  return basic_escaped(key);
}

TomlDocument::TomlDocument(bool multiline_arrays) : multiline_arrays_(multiline_arrays) {
  tables_.push_back(Table{});  // the root: no header, written only when it has lines
}

// Tables refer to their parent by index, because push_back may move the elements and leave a
// pointer dangling. The path is a full copy of the parent's plus the new key.
void TomlDocument::open(std::string_view key, bool array_element) {
  Table t;
  t.path = tables_[open_].path;
  t.path.emplace_back(key);
  t.array_element = array_element;
  t.parent = open_;
  tables_[open_].has_sub_table = true;
  tables_.push_back(std::move(t));
  open_ = tables_.size() - 1;
}

void TomlDocument::open_table(std::string_view key) { open(key, false); }
void TomlDocument::open_array_element(std::string_view key) { open(key, true); }
// The root is its own parent (index 0), so closing it leaves it open.
void TomlDocument::close_table() { open_ = tables_[open_].parent; }

void TomlDocument::append_field(std::string_view key, std::string_view value) {
  auto& body = tables_[open_].body;
  body += toml_key(key);
  body += " = ";
  body += value;
  body += '\n';
}

std::string TomlDocument::finish() const {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    const Table& t = tables_[i];
    if (i == 0) {
      if (!t.body.empty()) {
        out += t.body;
        first = false;
      }
      continue;
    }
    // An empty table with sub-tables is implied by their headers.
    if (!t.array_element && t.body.empty() && t.has_sub_table) continue;
    // The blank line goes before a table rather than after it, so the text neither starts nor ends
    // with one, even when the root had no lines.
    if (!first) out += '\n';
    first = false;
    std::string header;
    // Path parts are quoted one by one: key a.b under hosts gives [hosts."a.b"], which keeps it
    // one key.
    for (std::size_t k = 0; k < t.path.size(); ++k) {
      if (k) header += '.';
      header += toml_key(t.path[k]);
    }
    out += t.array_element ? "[[" + header + "]]\n" : "[" + header + "]\n";
    out += t.body;
  }
  return out;
}

Result<void> toml_write_text_field(TomlDocument& doc, std::string_view key, std::string_view value) {
  doc.append_field(key, toml_string(value));
  return {};
}

Result<void> toml_write_optional_text_field(TomlDocument& doc, std::string_view key,
                                            const std::optional<std::string>& value) {
  if (value) doc.append_field(key, toml_string(*value));
  return {};
}

Result<void> toml_write_bool_field(TomlDocument& doc, std::string_view key, bool value) {
  doc.append_field(key, value ? "true" : "false");
  return {};
}

Result<void> toml_write_u16_field(TomlDocument& doc, std::string_view key, std::uint16_t value) {
  doc.append_field(key, fmt::format("{}", value));
  return {};
}

Result<void> toml_write_u64_field(TomlDocument& doc, std::string_view key, std::uint64_t value) {
  doc.append_field(key, fmt::format("{}", value));
  return {};
}

Result<void> toml_write_i64_field(TomlDocument& doc, std::string_view key, std::int64_t value) {
  doc.append_field(key, fmt::format("{}", value));
  return {};
}

Result<void> toml_write_text_list_field(TomlDocument& doc, std::string_view key, std::span<const std::string> values) {
  doc.append_field(key, text_list(values, doc.multiline_arrays()));
  return {};
}

Result<void> toml_write_facts_table(TomlDocument& doc, const std::optional<Facts>& facts) {
  if (!facts) return {};
  doc.open_table("facts");
  // The result is held until the table is closed, so a failed write does not leave facts open for
  // the caller's next fields.
  auto written = write_record_fields<Facts>(doc, *facts, kFactsFields);
  doc.close_table();
  return written;
}

Result<void> toml_write_remote_facts_table(TomlDocument& doc, const std::optional<RemoteFacts>& facts) {
  if (!facts) return {};
  doc.open_table("facts");
  auto written = write_record_fields<RemoteFacts>(doc, *facts, kRemoteFactsFields);
  doc.close_table();
  return written;
}

Result<void> toml_write_algorithms_table(TomlDocument& doc, const std::map<std::string, std::string>& algorithms) {
  doc.open_table("algorithms");
  for (const auto& [key, value] : algorithms) doc.append_field(key, toml_string(value));
  doc.close_table();
  return {};
}

// With no rules the key goes as a plain field into the open table; otherwise each rule gets its
// own [[responders]] header.
Result<void> responders_to_toml(TomlDocument& doc, std::span<const TomlResponderRow> rules) {
  if (rules.empty()) {
    doc.append_field("responders", "[]");
    return {};
  }
  for (const auto& rule : rules) {
    doc.open_array_element("responders");
    toml_write_text_field(doc, "pattern", rule.pattern);
    toml_write_text_field(doc, "reply", rule.reply);
    toml_write_bool_field(doc, "enter", rule.enter);
    doc.close_table();
  }
  return {};
}

}  // namespace pelk
