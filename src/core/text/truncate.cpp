/*
 * Cuts text that exceeds a byte limit down to its head and tail with a marker between them. The
 * full text is saved first, because the marker's wording depends on whether that worked. The file
 * name is built from a local time stamp, a label reduced to plain ASCII and a random part.
 */
#include "core/text/truncate.h"

#include <ctime>

#include <fmt/format.h>

#include "core/text/random_id.h"
#include "core/text/utf8.h"
#include "platform/calendar.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

// Yields at most 40 characters, one for each code point read, so separators, dots and broken bytes
// cannot reach the file name: "ls -l /tmp" becomes "ls_-l__tmp".
std::string file_label(std::string_view label) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < label.size() && chars < 40; ++chars) {
    char32_t c = utf8::next(label, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  // A failed calendar conversion falls back to default fields, so a stamp problem does not stop
  // the save.
  std::tm tm = local_calendar(now).value_or(LocalCalendar{}).fields;
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace

Truncated truncate_and_save_output(std::string text, std::uint64_t limit,
                                   const std::optional<std::filesystem::path>& data_folder, std::string_view label) {
  Truncated result;
  // Taken before the text may be moved into the result below.
  result.total_bytes = text.size();
  if (limit == 0 || text.size() <= limit) {
    result.text = std::move(text);
    return result;
  }
  if (data_folder) {
    auto path = *data_folder / "outputs" / fmt::format("{}-{}-{}.txt", local_stamp(), file_label(label), random_id(4));
    // Owner-only and renamed into place whole: output can hold anything a command printed.
    if (write_file_atomically(path, text, {.sync_folder = false})) result.full_output_path = path_utf8(path);
  }
  // A view into `text`, which must stay unmoved until both pieces have been copied.
  std::string_view all = text;
  // limit < size_t max here, since the text is longer than it.
  auto lim = static_cast<std::size_t>(limit);
  // With a limit of 100 the head gets up to 40 bytes and the tail the rest. If byte 40 falls
  // inside a character that starts at 39, the head ends at 39 and the tail may have 61. The tail's
  // start only moves forward, so the two never exceed the limit together; the marker comes on top
  // of it.
  std::size_t head = lim < 3 ? 0 : utf8::floor_boundary(all, lim * 2 / 5);
  std::size_t tail_start = utf8::ceil_boundary(all, all.size() - (lim - head));
  std::size_t omitted = tail_start - head;
  std::string marker = result.full_output_path
                           ? fmt::format("\n\n... [pelk: {} bytes omitted; full output saved to {}] ...\n\n", omitted,
                                         *result.full_output_path)
                           : fmt::format("\n\n... [pelk: {} bytes omitted] ...\n\n", omitted);
  std::string out;
  out.reserve(head + marker.size() + (all.size() - tail_start));
  out.append(all.substr(0, head));
  out += marker;
  out.append(all.substr(tail_start));
  result.text = std::move(out);
  result.truncated = true;
  return result;
}

}  // namespace pelk
