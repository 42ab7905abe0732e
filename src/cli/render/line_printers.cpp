/*
 * Prints one-line results as text or as a one-member JSON object, and builds the warnings for
 * secrets whose index entry is out of step. The secret and key printers share print_named; the two
 * warnings share index_note and are returned as strings, leaving the output to the caller.
 */
#include "cli/render/line_printers.h"

#include <fmt/format.h>

#include "cli/render/output.h"
#include "core/json/writer.h"

namespace pelk {
namespace {

// JSON: an object whose one member `member` is the name; text: the line.
void print_named(bool json, std::string_view member, std::string_view name, std::string_view line) {
  // Callers have already built the text line, which goes unused under JSON.
  if (!json) {
    print_text(line);
    return;
  }
  std::string out;
  JsonObjectWriter w(out);
  w.write_text(member, name);
  // The writer appends to `out`, so the object must be closed before it is printed.
  w.close();
  print_json_line(out);
}

}  // namespace

void print_key_removed(bool json, std::string_view name) {
  print_named(json, "removed", name, fmt::format("key {} removed\n", name));
}

void print_secret_stored(bool json, std::string_view name) {
  print_named(json, "stored", name, fmt::format("secret {} stored\n", name));
}

namespace {

std::string index_note(std::string_view what, std::string_view state, const Error& index_error) {
  std::string note = fmt::format("warning: {} is {}: {}\n", what, state, index_error.message);
  // The cause's hint gets its own line, and none is written when the error has no hint.
  if (index_error.hint) note += fmt::format("hint: {}\n", *index_error.hint);
  return note;
}

}  // namespace

std::string unlisted_secret_note(std::string_view what, const Error& index_error) {
  return index_note(what, "stored, but its name is not listed", index_error);
}

std::string still_listed_secret_note(std::string_view what, const Error& index_error) {
  return index_note(what, "removed, but its name is still listed", index_error);
}

void print_secret_removed(bool json, std::string_view name) {
  print_named(json, "removed", name, fmt::format("secret {} removed\n", name));
}

void print_skill_installed(bool json, const std::vector<std::string>& paths) {
  if (!json) {
    std::string out;
    // Lines are gathered first and printed in one call.
    for (const std::string& path : paths) out += fmt::format("skill installed: {}\n", path);
    print_text(out);
    return;
  }
  std::string out;
  JsonObjectWriter w(out);
  w.write_text_list("installed", paths);
  w.close();
  print_json_line(out);
}

}  // namespace pelk
