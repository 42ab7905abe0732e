/*
 * Prints JSON values that are already complete, as JSON or as text. The daemon's status is the one
 * value whose text is built here from its members, through helpers that turn a missing or mistyped
 * member into an empty string or a zero, so a partial status still gives every line.
 */
#include "cli/render/value_printers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/text/terminal_text.h"

namespace pelk {
namespace {

using cli::json_count_member;
using cli::json_member;

std::string text_member(const JsonValue& object, const char* key) {
  return cli::json_text_member(object, key).value_or("");
}

std::size_t list_size(const JsonValue& object, const char* key) {
  const JsonValue* v = json_member(object, key);
  return v && v->is_array() ? v->size() : 0;
}

}  // namespace

// Each remainder is cut down to the next smaller unit and the rest is dropped, not rounded: 93784
// seconds is one day with 7384 left, which gives "1d2h" and loses 3 minutes and 4 seconds.
std::string format_uptime(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
}

std::string daemon_status_text(const JsonValue& status) {
  const JsonValue* pid = json_member(status, "pid");
  std::vector<std::string> labels;
  if (const JsonValue* rows = json_member(status, "connections"); rows && rows->is_array()) {
    for (const JsonValue& row : *rows) {
      std::string label = text_member(row, "alias");
      // The count shows from two connections on; with one, or with no count, the alias stands
      // alone.
      if (auto conns = json_count_member(row, "conns"); conns && *conns >= 2) label += fmt::format("(x{})", *conns);
      labels.push_back(std::move(label));
    }
  }
  // An empty list joins to an empty string, which the next line turns into "none".
  std::string connections = fmt::format("{}", fmt::join(labels, ", "));
  if (connections.empty()) connections = "none";
  // A path may hold whatever a host's listing held: its controls show as text, as in every row.
  std::string copies;
  if (const JsonValue* rows = json_member(status, "copies"); rows && rows->is_array()) {
    for (const JsonValue& row : *rows) {
      // Each copy brings its own line feed and indent, so the rows hang below "copies:". The "
      // none" further down brings its own space for the same reason: the format has none after
      // that colon.
      copies += fmt::format("\n  {} ({})", escape_controls(text_member(row, "copy")),
                            format_uptime(json_count_member(row, "secs").value_or(0)));
    }
  }
  if (copies.empty()) copies = " none";
  // The pid is printed as compact JSON, so whatever kind of value arrived is shown as it is.
  return fmt::format("daemon pid {} up {} ({}), secret backend {}\nconnections: {}\nsessions: {}\nforwards: {}\n"
                     "copies:{}\n",
                     pid ? json_to_compact_text(*pid) : std::string("null"),
                     format_uptime(json_count_member(status, "uptime_secs").value_or(0)), text_member(status, "version"),
                     text_member(status, "secret_backend"), connections, list_size(status, "sessions"),
                     list_size(status, "forwards"), copies);
}

void print_daemon_status(bool json, const JsonValue& status) {
  if (json) print_json_value(status);
  else print_text(daemon_status_text(status));
}

void print_json_or_text_session(bool json, const JsonValue& value, std::string_view text) {
  if (json) {
    print_json_value(value);
    return;
  }
  std::string line(text);
  line += '\n';
  write_stdout(line);
}

void print_json_or_text(bool json, const JsonValue& value) {
  if (json) print_json_value(value);
}

}  // namespace pelk
