/*
 * Joins the parts of a failed parse into the final text, leaving out those that are empty or
 * switched off.
 */
#include "cli/args/parse_error.h"

namespace pelk::cli {

std::string render_parse_error(const ParseErrorText& e) {
  std::string out = "error: " + e.message;
  bool suggested = false;
  if (!e.similar.empty()) {
    out += "\n\n";
    suggested = true;
    out += e.similar.size() == 1 ? "  tip: a similar " + e.similar_kind + " exists: "
                                 : "  tip: some similar " + e.similar_kind + "s exist: ";
    for (std::size_t i = 0; i < e.similar.size(); ++i) {
      if (i) out += ", ";
      out += "'" + e.similar[i] + "'";
    }
  }
  if (!e.tips.empty()) {
    // Each tip starts with one newline, so a second is needed for the blank line unless a
    // similar-name line precedes it.
    if (!suggested) out += "\n";
    for (const std::string& tip : e.tips) out += "\n  tip: " + tip;
  }
  if (e.usage) out += "\n\nUsage: " + *e.usage;
  out += e.help_pointer ? "\n\nFor more information, try '--help'.\n" : "\n";
  return out;
}

}  // namespace pelk::cli
