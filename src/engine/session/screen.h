// The emulated terminal of one session: libvterm's parser and grid, plus what libvterm keeps to
// itself or does not keep at all: a 3000-row scrollback ring and the input modes a program turned
// on (application cursor keys, bracketed paste), which decide the bytes keys and pastes send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;

namespace pelk {

inline constexpr std::size_t kScrollbackRows = 3000;

// One cell's style as the screen renderer compares them: background colour and inverse video.
struct CellStyle {
  std::uint8_t bg_kind = 0;  // 0 default, 1 indexed, 2 rgb
  std::uint32_t bg = 0;      // index, or 0xRRGGBB
  bool inverse = false;
  bool operator==(const CellStyle&) const = default;
};

struct ScreenCell {
  std::string text;  // UTF-8; empty for a never-written cell
  bool continuation = false;  // the right half of a double-width character
  CellStyle style;
};

class TerminalScreen {
 public:
  TerminalScreen(std::uint16_t rows, std::uint16_t cols);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void feed(std::string_view bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  bool alt_screen() const { return alt_screen_; }
  bool app_cursor_keys() const { return app_cursor_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  bool mouse_reporting() const { return mouse_ != 0; }
  std::uint16_t cursor_row() const;
  std::uint16_t cursor_col() const;

  // The cells of one visible row of the showing screen.
  std::vector<ScreenCell> row_cells(std::uint16_t row) const;
  // The plain text of a visible row, columns [from, to), without styles; continuation cells skipped.
  std::string row_text(std::uint16_t row, std::uint16_t from = 0, std::uint16_t to = 0xFFFF) const;

  // Rows that scrolled off the top of the main screen, oldest first, trailing blanks removed.
  std::size_t scrollback_size() const { return scrollback_.size(); }
  std::vector<std::string> scrollback_tail(std::size_t n) const;
  // Every row that ever scrolled off the main screen (the ring keeps only the last ones): with it a
  // visible row gets a number that stays its own while the screen scrolls.
  std::uint64_t scrolled_rows() const { return scrolled_rows_; }
  // Forgets the newest `n` scrollback rows, as if they had never scrolled off.
  void drop_scrollback_tail(std::size_t n);

 private:
  struct Callbacks;
  void track_modes(std::string_view bytes);
  std::string_view limit_csi_parameters(std::string_view bytes);

  VTerm* vt_ = nullptr;
  std::uint16_t rows_, cols_;
  bool alt_screen_ = false;
  bool app_cursor_ = false;
  bool bracketed_paste_ = false;
  int mouse_ = 0;
  std::deque<std::string> scrollback_;
  std::uint64_t scrolled_rows_ = 0;
  std::string mode_carry_;  // an unfinished private-mode sequence at the end of the last chunk
  // Where the parameter limit stands in the output, across chunks.
  enum class CsiState : std::uint8_t { Ground, Escape, Parameters };
  CsiState csi_ = CsiState::Ground;
  unsigned csi_separators_ = 0;
  std::string limited_;
};

}  // namespace pelk
