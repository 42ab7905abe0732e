// A status script's output cut at its "@@name" marker lines into named sections, and the script
// text made ready to send.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace pelk {

// Section name (the trimmed text after "@@") to its text: each line followed by a line feed.
class StatusSections {
 public:
  std::map<std::string, std::string, std::less<>> sections;

  // The section's text, or empty text when there is no such section.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return sections.find(name) != sections.end(); }
};

// Splits at lines beginning with "@@"; lines before the first marker are dropped; a later section
// of the same name replaces the earlier one.
StatusSections split_status_sections(std::string_view output);

// Carriage returns removed, "__TOP1__" replaced by top + 1 (the header line and `top` rows).
std::string fill_status_script(std::string_view script, std::uint64_t top);

}  // namespace pelk
