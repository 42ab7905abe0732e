/*
 * Splits a status script's output into named sections at its "@@" lines, and fills the row count
 * into a script before it is sent. Lines before the first marker are dropped, and a repeated name
 * keeps its last text.
 */
#include "engine/probe/status_sections.h"

#include <optional>

#include "engine/probe/probe_text.h"

namespace pelk {

std::string_view StatusSections::get(std::string_view name) const {
  // An absent section and an empty one look alike here. The view points into this object and must
  // not outlive it.
  auto it = sections.find(name);
  return it == sections.end() ? std::string_view() : std::string_view(it->second);
}

StatusSections split_status_sections(std::string_view output) {
  StatusSections out;
  std::optional<std::string> name;
  std::string text;
  auto close = [&] {
    if (name) out.sections.insert_or_assign(std::move(*name), std::move(text));
    name.reset();
    text.clear();
  };
  for (std::string_view line : probe_lines(output)) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      close();
      name = std::string(probe_trim(line.substr(2)));
    } else if (name) {
      text += line;
      text += '\n';
    }
  }
  // No marker follows the last section, so without this call `end` would be lost.
  close();
  return out;
}

std::string fill_status_script(std::string_view script, std::uint64_t top) {
  std::string out;
  out.reserve(script.size());
  for (char c : script) {
    if (c != '\r') out += c;
  }
  // A top of 5 puts 6 in place of each placeholder.
  const std::string count = std::to_string(top + 1);
  constexpr std::string_view kPlaceholder = "__TOP1__";
  for (std::size_t pos = out.find(kPlaceholder); pos != std::string::npos; pos = out.find(kPlaceholder, pos + count.size())) {
    out.replace(pos, kPlaceholder.size(), count);
  }
  return out;
}

}  // namespace pelk
