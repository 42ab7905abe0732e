#include "core/error_text.h"

namespace pelk {
namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A character has at most three bytes after its first: a cut moves at most that far to a boundary,
// so bytes that are not UTF-8 (a binary file quoted whole) are cut where they stand.
constexpr int kMostContinuations = 3;

std::size_t back_to_boundary(std::string_view text, std::size_t pos) {
  for (int i = 0; i < kMostContinuations && pos > 0 && continues_character(text[pos]); ++i) --pos;
  return pos;
}

std::size_t on_to_boundary(std::string_view text, std::size_t pos) {
  for (int i = 0; i < kMostContinuations && pos < text.size() && continues_character(text[pos]); ++i) ++pos;
  return pos;
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // "…[" + up to 20 digits + " bytes cut]…"
  constexpr std::size_t kNoteRoom = 40;
  if (max_bytes < 2 * kNoteRoom) return std::string(text.substr(0, back_to_boundary(text, max_bytes)));
  const std::size_t room = max_bytes - kNoteRoom;
  const std::size_t head = back_to_boundary(text, room * 3 / 4);
  const std::size_t tail_start = on_to_boundary(text, text.size() - (room - room * 3 / 4));
  std::string out;
  out.reserve(max_bytes);
  out += text.substr(0, head);
  out += "…[";
  out += std::to_string(tail_start - head);
  out += " bytes cut]…";
  out += text.substr(tail_start);
  return out;
}

}  // namespace pelk
