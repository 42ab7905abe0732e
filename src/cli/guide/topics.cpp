/*
 * Cuts a manual text into topics at its "## " heading lines. guide_topic_text looks up one body
 * and, when there is none, fails with a usage error that lists the names guide_topic_names
 * collects from the same text. Nothing is cached: each call scans the text again, and the text
 * itself is the sole list of topics.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/guide/manual.h"

namespace pelk::guide {

std::optional<std::string_view> find_guide_topic(std::string_view text, std::string_view name) {
  // The line feeds on both sides make the name match a whole heading line, so "limit" does not
  // find "## limits". Letter case counts as well.
  const std::string heading = fmt::format("\n## {}\n", name);
  const std::size_t at = text.find(heading);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + heading.size();
  std::size_t end = text.find("\n## ", start);
  if (end == std::string_view::npos) end = text.size();
  else end += 1;  // the line feed before the next heading ends this body
  // In "\n## a\nx\n\n## b\n" start is 6 and end is 9, which gives "x\n\n", trimmed below to "x".
  // The result is a view into text, so the caller must keep that text alive.
  std::string_view body = text.substr(start, end - start);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return body;
}

std::vector<std::string> guide_topic_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts as a line.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A deeper heading such as "### x" is not a topic, because its third character is not a space.
    if (line.starts_with("## ")) names.emplace_back(line.substr(3));
    start = end + 1;
  }
  return names;
}

Result<std::string> guide_topic_text(std::string_view text, std::string_view program, std::string_view topic) {
  // Puts back the one line feed that find_guide_topic trimmed, so the output ends in exactly one.
  if (auto body = find_guide_topic(text, topic)) return fmt::format("{}\n", *body);
  return fail(ErrorCode::Usage, fmt::format("unknown guide topic '{}'", topic),
              fmt::format("topics: {}; `{} guide` prints the manual", fmt::join(guide_topic_names(text), ", "), program));
}

}  // namespace pelk::guide
