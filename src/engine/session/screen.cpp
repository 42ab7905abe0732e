/*
 * Runs a terminal's output through libvterm and answers questions about the resulting screen.
 * Bytes enter through feed, which first picks out the input modes, then trims over-long control
 * sequences, then lets libvterm update its grid. While parsing, libvterm calls back with property
 * changes and rows leaving the top, which fill the flags and the scrollback ring. The readers
 * query libvterm's grid directly and keep no copy of it. Two small parsers carry state between
 * chunks, so output must be fed in order and without gaps.
 */
#include "engine/session/screen.h"

#include <algorithm>

#include <vterm.h>

#include "core/text/utf8.h"

namespace pelk {
namespace {

// Joins a base character and its combining marks into UTF-8. The result is empty for a blank cell
// and for the 0xFFFFFFFF marker that fills the right half of a wide character.
std::string cell_chars(const VTermScreenCell& cell) {
  std::string out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    if (cell.chars[i] == 0xFFFFFFFFu) break;
    utf8::append(out, static_cast<char32_t>(cell.chars[i]));
  }
  return out;
}

CellStyle style_of(const VTermScreenCell& cell) {
  CellStyle style;
  style.inverse = cell.attrs.reverse != 0;
  // The default test comes first because libvterm flags a default colour separately from its
  // indexed or RGB type. `bg` stays 0 here, so two default cells compare equal.
  if (VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) {
    style.bg_kind = 0;
  } else if (VTERM_COLOR_IS_INDEXED(&cell.bg)) {
    style.bg_kind = 1;
    style.bg = cell.bg.indexed.idx;
  } else {
    style.bg_kind = 2;
    // Red 0x12, green 0x34 and blue 0x56 pack to 0x123456.
    style.bg = (std::uint32_t{cell.bg.rgb.red} << 16) | (std::uint32_t{cell.bg.rgb.green} << 8) | cell.bg.rgb.blue;
  }
  return style;
}

std::string trim_end(std::string text) {
  auto kept = utf8::trim_end_space(text);
  text.resize(kept.size());
  return text;
}

// Takes the replies libvterm generates to terminal queries and drops them, so the emulator itself
// answers nothing.
void ignore_output(const char*, std::size_t, void*) {}

}  // namespace

struct TerminalScreen::Callbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<TerminalScreen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = val->boolean != 0;
    if (prop == VTERM_PROP_MOUSE) self->mouse_ = val->number;
    return 1;
  }
  static int sb_pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<TerminalScreen*>(user);
    std::string row;
    for (int c = 0; c < cols; ++c) {
      if (cells[c].chars[0] == 0xFFFFFFFFu) continue;
      auto text = cell_chars(cells[c]);
      // A blank cell becomes a space, so text after a gap keeps its distance.
      row += text.empty() ? std::string(" ") : text;
    }
    if (self->scrollback_.size() >= kScrollbackRows) self->scrollback_.pop_front();
    self->scrollback_.push_back(trim_end(std::move(row)));
    // Goes on counting once the ring is full: after 3001 rows the ring holds 3000 and this says
    // 3001.
    ++self->scrolled_rows_;
    return 1;
  }
};

TerminalScreen::TerminalScreen(std::uint16_t rows, std::uint16_t cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, ignore_output, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt_);
  // Static because libvterm keeps the pointer rather than a copy. Entries are positional; the
  // last, which would hand scrollback rows back to the screen, is null.
  static const VTermScreenCallbacks callbacks = {
      nullptr, nullptr, nullptr, &Callbacks::settermprop, nullptr, nullptr, &Callbacks::sb_pushline, nullptr,
  };
  vterm_screen_set_callbacks(screen, &callbacks, this);
  // Without this libvterm ignores switches to the alternate screen, and alt_screen_ would never
  // turn true.
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
}

TerminalScreen::~TerminalScreen() {
  if (vt_) vterm_free(vt_);
}

void TerminalScreen::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  // Reads the chunk before the limiter, which may remove parameters from it.
  track_modes(bytes);
  bytes = limit_csi_parameters(bytes);
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(vterm_obtain_screen(vt_));
}

// libvterm 0.1.4 writes past its parameter array on a control sequence (ESC [) with more than 16
// parameters, so a server's output could corrupt the daemon's memory: separators past the 15th,
// and the digits after them, never reach it. The sequence still ends at its own final byte.
std::string_view TerminalScreen::limit_csi_parameters(std::string_view bytes) {
  constexpr unsigned kMaxSeparators = 15;
  limited_.clear();
  bool dropped = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    bool keep = true;
    switch (csi_) {
      case CsiState::Ground:
        if (c == 0x1b) csi_ = CsiState::Escape;
        break;
      case CsiState::Escape:
        // libvterm ends an escape only on a final byte (0x30-0x7E). It runs C0 controls met inside
        // one and goes on, and it keeps intermediates (0x20-0x2F), skips DEL and bytes above 0x7F:
        // ESC NUL [, ESC ( [ and ESC 0xFF [ all still open a control sequence.
        if (c == '[') {
          csi_ = CsiState::Parameters;
          csi_separators_ = 0;
        } else if (c >= 0x30 && c < 0x7f) {
          csi_ = CsiState::Ground;
        }
        break;
      case CsiState::Parameters:
        if (c == ';' || c == ':') {
          // With 20 parameters, separators 1 to 15 pass and the 16th to 19th are dropped. The
          // count stays above the limit, so the digits after them go too, and 16 parameters
          // remain.
          keep = ++csi_separators_ <= kMaxSeparators;
        } else if (c >= '0' && c <= '9') {
          keep = csi_separators_ <= kMaxSeparators;
        } else if (c == 0x1b) {
          csi_ = CsiState::Escape;
        } else if (c >= 0x40 && c <= 0x7e) {
          csi_ = CsiState::Ground;  // the final byte
        }
        // Anything else leaves the sequence open: holding it too long only drops more of its digits.
        break;
    }
    if (!keep && !dropped) {
      // The first dropped byte starts the copy with everything before it; from then on kept bytes
      // are appended one by one.
      limited_.assign(bytes.substr(0, i));
      dropped = true;
    } else if (keep && dropped) {
      limited_ += static_cast<char>(c);
    }
  }
  return dropped ? std::string_view(limited_) : bytes;
}

// libvterm keeps the private modes to itself; read them from the DECSET/DECRST sequences.
void TerminalScreen::track_modes(std::string_view bytes) {
  std::string text = mode_carry_;
  text.append(bytes);
  mode_carry_.clear();
  std::size_t pos = 0;
  while ((pos = text.find("\x1b[?", pos)) != std::string::npos) {
    std::size_t i = pos + 3;
    std::vector<long> params;
    long value = 0;
    bool any = false;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) {
      if (text[i] == ';') {
        params.push_back(value);
        value = 0;
      } else {
        value = value * 10 + (text[i] - '0');
        // Capping at each digit keeps a long run of digits from overflowing.
        if (value > 100000) value = 100000;
      }
      any = true;
      ++i;
    }
    if (i >= text.size()) {
      // The final byte has not arrived, so the sequence is kept for the next chunk. The 32-byte
      // bound keeps the carry from growing with endless parameters.
      if (text.size() - pos < 32) mode_carry_ = text.substr(pos);
      return;
    }
    if (any) params.push_back(value);
    char final = text[i];
    if (final == 'h' || final == 'l') {
      bool on = final == 'h';
      for (long p : params) {
        if (p == 1) app_cursor_ = on;
        if (p == 2004) bracketed_paste_ = on;
      }
    }
    // Resumes on the byte that ended the parameters, since it may be the ESC of another sequence.
    pos = i;
  }
  // A sequence cut after its ESC or "ESC [" waits for the next chunk.
  if (!text.empty() && text.back() == '\x1b') mode_carry_ = "\x1b";
  else if (text.size() >= 2 && text.ends_with("\x1b[")) mode_carry_ = "\x1b[";
}

void TerminalScreen::resize(std::uint16_t rows, std::uint16_t cols) {
  // These must match libvterm's size: row_cells bounds its reads by them and cursor_col its
  // result.
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
  vterm_screen_flush_damage(vterm_obtain_screen(vt_));
}

std::uint16_t TerminalScreen::cursor_row() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  // A negative row would wrap in the cast, -1 becoming 65535.
  return static_cast<std::uint16_t>(pos.row < 0 ? 0 : pos.row);
}

std::uint16_t TerminalScreen::cursor_col() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  int col = pos.col < 0 ? 0 : pos.col;
  // The limit is cols_, not cols_ - 1, so callers must accept a column one past the last cell.
  if (col > cols_) col = cols_;
  return static_cast<std::uint16_t>(col);
}

// Gives one entry per column, right halves included, so an index is a column number. A row outside
// the screen gives an empty vector, and row_text then an empty string.
std::vector<ScreenCell> TerminalScreen::row_cells(std::uint16_t row) const {
  std::vector<ScreenCell> cells;
  if (row >= rows_) return cells;
  VTermScreen* screen = vterm_obtain_screen(vt_);
  cells.reserve(cols_);
  for (int c = 0; c < cols_; ++c) {
    VTermScreenCell cell{};
    VTermPos pos{row, c};
    vterm_screen_get_cell(screen, pos, &cell);
    ScreenCell out;
    out.continuation = cell.chars[0] == 0xFFFFFFFFu;
    if (!out.continuation) out.text = cell_chars(cell);
    out.style = style_of(cell);
    cells.push_back(std::move(out));
  }
  return cells;
}

std::string TerminalScreen::row_text(std::uint16_t row, std::uint16_t from, std::uint16_t to) const {
  std::string text;
  auto cells = row_cells(row);
  for (std::size_t c = from; c < cells.size() && c < to; ++c) {
    if (cells[c].continuation) continue;
    // Blanks become spaces and trailing ones stay, unlike in scrollback rows.
    text += cells[c].text.empty() ? std::string(" ") : cells[c].text;
  }
  return text;
}

void TerminalScreen::drop_scrollback_tail(std::size_t n) {
  n = std::min(n, scrollback_.size());
  scrollback_.erase(scrollback_.end() - static_cast<std::ptrdiff_t>(n), scrollback_.end());
  // Subtracts the clamped count, so the numbering of visible rows steps back with the ring. It
  // cannot underflow, as each stored row was counted when pushed.
  scrolled_rows_ -= n;
}

std::vector<std::string> TerminalScreen::scrollback_tail(std::size_t n) const {
  // Asking for more than is stored returns the whole ring, oldest first.
  if (n > scrollback_.size()) n = scrollback_.size();
  return {scrollback_.end() - static_cast<std::ptrdiff_t>(n), scrollback_.end()};
}

}  // namespace pelk
