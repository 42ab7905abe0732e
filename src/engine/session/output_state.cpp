/*
 * Renders the emulated screen as text, detects when that text really changes, and converts between
 * transcript offsets, buffer indexes and edited lengths. note_screen_change hashes what
 * render_screen_text returns, highlight marks included, so a highlight that moves to another row
 * can count as a change even if no character does. The result goes into the session state as a
 * hash and a time stamp.
 */
#include "engine/session/output_state.h"

#include <unordered_map>

#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

bool is_spinner(char32_t c) {
  return c == 0x00B7 || c == 0x2022 || c == 0x2219 || c == 0x22C5 || (c >= 0x25D0 && c <= 0x25D3) ||
         (c >= 0x2722 && c <= 0x274B) || (c >= 0x2800 && c <= 0x28FF);
}

struct StyleHash {
  std::size_t operator()(const CellStyle& s) const {
    // Styles with the same hash are still told apart by ==, so a collision costs time but never
    // merges two counts.
    return (std::size_t{s.bg_kind} << 40) ^ (std::size_t{s.bg} << 1) ^ (s.inverse ? 1 : 0);
  }
};

bool blank_cell(const ScreenCell& cell) { return utf8::trim_space(cell.text).empty(); }

}  // namespace

// Members are built in the order the header declares them: last_output must stay declared ahead of
// the two time points copied from it.
SessionOutputState::SessionOutputState(std::uint16_t rows, std::uint16_t cols,
                                       const std::optional<std::string>& encoding)
    : emulator(rows, cols),
      decoder(new_output_decoder(encoding ? std::optional<std::string_view>(*encoding) : std::nullopt)),
      last_output(SessionClock::now()),
      last_screen_change(last_output),
      last_activity(last_output) {}

SessionOutputState::~SessionOutputState() {
  for (auto& s : known_secrets) std::fill(s.begin(), s.end(), '\0');
  if (sudo_password) std::fill(sudo_password->begin(), sudo_password->end(), '\0');
  for (auto& r : responders) std::fill(r.reply.begin(), r.reply.end(), '\0');
}

std::size_t SessionOutputState::transcript_pos(std::uint64_t offset) const {
  // With base 1000 and 500 bytes kept, offset 1200 gives 200, 900 (already trimmed) gives 0 and
  // 2000 gives 500.
  std::uint64_t p = offset > transcript_base ? offset - transcript_base : 0;
  if (p > transcript.size()) p = transcript.size();
  return utf8::ceil_boundary(transcript, static_cast<std::size_t>(p));
}

void note_screen_change(SessionOutputState& state) {
  std::string text = render_screen_text(state.emulator);
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](char32_t c) {
    for (int i = 0; i < 4; ++i) {
      hash ^= (c >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    // 41% and 57% hash alike, but going from 9 to 10 turns one folded digit into two and counts as
    // a change.
    if (c >= '0' && c <= '9') c = '0';
    else if (is_spinner(c)) c = '*';
    mix(c);
  }
  if (hash != state.screen_hash) {
    state.screen_hash = hash;
    state.last_screen_change = SessionClock::now();
  }
}

std::string render_screen_text(const TerminalScreen& screen) {
  std::vector<std::vector<ScreenCell>> rows;
  rows.reserve(screen.rows());
  std::unordered_map<CellStyle, std::size_t, StyleHash> counts;
  for (std::uint16_t r = 0; r < screen.rows(); ++r) {
    rows.push_back(screen.row_cells(r));
    for (const auto& cell : rows.back()) {
      // Blank cells have no vote, or a mostly empty screen would make its background the dominant
      // style.
      if (!cell.continuation && !blank_cell(cell)) ++counts[cell.style];
    }
  }
  std::optional<CellStyle> dominant;
  std::size_t best = 0;
  for (const auto& [style, n] : counts) {
    if (n > best) {
      best = n;
      dominant = style;
    }
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(screen.rows()) * (screen.cols() + 1u));
  for (const auto& row : rows) {
    std::string line, pending;
    bool open = false;
    for (const auto& cell : row) {
      if (cell.continuation) continue;
      if (blank_cell(cell)) {
        // Blanks wait here until the next visible cell shows which side of a mark they belong on:
        // a highlighted b in "a b c" gives "a «b» c", while two highlighted words share one pair
        // of marks. Blanks at the row's end are never added.
        pending += cell.text.empty() ? std::string(" ") : cell.text;
        continue;
      }
      bool highlighted = dominant && !(cell.style == *dominant);
      if (highlighted && !open) {
        line += pending;
        line += "«";
        open = true;
      } else if (!highlighted && open) {
        line += "»";
        line += pending;
        open = false;
      } else {
        line += pending;
      }
      pending.clear();
      line += cell.text;
    }
    if (open) line += "»";
    line.resize(utf8::trim_end_space(line).size());
    out += line;
    out += '\n';
  }
  return out;
}

std::size_t raw_offset_for_rendered_len(std::string_view raw, std::size_t target) {
  if (raw.empty()) return 0;
  std::size_t lo = 0, hi = raw.size();
  while (lo < hi) {
    std::size_t mid = utf8::ceil_boundary(raw, lo + (hi - lo) / 2);
    if (mid >= hi) mid = hi;
    // Each probe edits the prefix again from its first byte, so the cost grows with the length of
    // raw.
    if (apply_terminal_line_edits(raw.substr(0, mid)).size() < target) {
      lo = mid + 1;
      if (lo > hi) lo = hi;
    } else {
      hi = mid;
    }
  }
  return utf8::ceil_boundary(raw, lo);
}

}  // namespace pelk
