#include "core/text/screen_rows.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace pelk {
namespace {

constexpr std::size_t kMaxRun = 8;
constexpr std::size_t kCollapseAt = 4;

// The next line of `text` from `pos`, trimmed at the end and with runs of one character that is
// neither blank nor a letter or digit cut to 8; none at the end of the text.
std::optional<std::string> next_squeezed_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  line = utf8::trim_end_space(line);  // a carriage return before the line feed goes with it
  std::string row;
  row.reserve(line.size());
  char32_t prev = 0;
  std::size_t count = 0;
  bool cut = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t start = i;
    char32_t c = utf8::next(line, i);
    if (count > 0 && c == prev) {
      ++count;
    } else {
      prev = c;
      count = 1;
    }
    if (count == kMaxRun + 1) cut = !(utf8::is_space(c) || utf8::is_alphanumeric(c));
    if (count > kMaxRun && cut) continue;
    row.append(line, start, i - start);
  }
  return row;
}

}  // namespace

std::string compress_screen_rows(std::string_view text) {
  std::vector<std::string> rows;
  std::size_t pos = 0;
  while (auto row = next_squeezed_line(text, pos)) rows.push_back(std::move(*row));
  std::size_t first = 0, last = rows.size();
  while (first < last && rows[first].empty()) ++first;
  while (last > first && rows[last - 1].empty()) --last;
  std::string out;
  for (std::size_t i = first; i < last;) {
    std::size_t run = 1;
    while (i + run < last && rows[i + run] == rows[i]) ++run;
    if (run >= kCollapseAt) {
      out += rows[i];
      out += fmt::format("   [\u00d7 {} identical rows]\n", run);
    } else {
      for (std::size_t k = 0; k < run; ++k) {
        out += rows[i];
        out += '\n';
      }
    }
    i += run;
  }
  return out;
}

}  // namespace pelk
