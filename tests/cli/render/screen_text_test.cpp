/*
 * Covers the text for a terminal screen snapshot and for a remote directory listing, and the
 * answer of the host key dialog when no desktop can show it.
 */
#include "cli/render/screen_text.h"

#include <gtest/gtest.h>

namespace pelk::cli {
namespace {

TEST(RenderScreenSnapshot, HeaderThenTheScreen) {
  ScreenSnapshot s;
  s.cols = 200;
  s.rows = 50;
  s.cursor_row = 3;
  s.cursor_col = 0;
  s.alt_screen = true;
  s.screen = "top - load 0.1\n  PID USER";
  // The cursor is given as row, then column, though the size before it is columns by rows. The
  // screen follows without an added line end.
  EXPECT_EQ(render_screen_snapshot(s), "[screen 200x50 cursor=3,0 tui]\ntop - load 0.1\n  PID USER");
  s.alt_screen = false;
  s.screen.clear();
  EXPECT_EQ(render_screen_snapshot(s), "[screen 200x50 cursor=3,0]\n");
}

TEST(RenderFileEntries, AlignedColumns) {
  // Only the exact type "dir" earns a slash after the name; "Dir" does not. A missing time is
  // filled with blanks to keep the names aligned, and the owner is not shown.
  const std::vector<FileEntry> entries{
      {"src", "dir", 4096, "755", "2025-01-02 03:04:05", "root"},
      {"a.txt", "file", 12, "644", std::nullopt, std::nullopt},
      {"D", "Dir", 1, "7", std::nullopt, std::nullopt},
      {"big", "file", 12345678901, "4755", "2025-01-02 03:04:05", std::nullopt},
  };
  EXPECT_EQ(render_file_entries(entries),
            "dir       755       4096 2025-01-02 03:04:05 src/\n"
            "file      644         12                     a.txt\n"
            "Dir         7          1                     D\n"
            "file     4755 12345678901 2025-01-02 03:04:05 big\n");
  EXPECT_EQ(render_file_entries({}), "");
  // A server's names keep to their own row and reach the terminal as text, controls escaped.
  const std::vector<FileEntry> hostile{
      {"a\nfake row", "file", 1, "644", std::nullopt, std::nullopt},
      {"\x1B]0;owned\x07x", "file", 2, "644", std::nullopt, std::nullopt},
  };
  // Escaped controls keep each entry on one row, so a name cannot pass for another file.
  EXPECT_EQ(render_file_entries(hostile),
            "file      644          1                     a\\nfake row\n"
            "file      644          2                     \\e]0;owned\\x07x\n");
}

TEST(ConfirmHostKeyDialog, NoDesktopToAskOn) {
  EXPECT_EQ(confirm_host_key_dialog("Trust?"), TrustAnswer::Unavailable);
}

}  // namespace
}  // namespace pelk::cli
