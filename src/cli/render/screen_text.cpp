/*
 * Formats a session's screen under its header and maps the desktop dialog's answer to a
 * TrustAnswer.
 */
#include "cli/render/screen_text.h"

#include <fmt/format.h>

#include "platform/desktop_dialogs.h"

namespace pelk::cli {

std::string render_screen_snapshot(const ScreenSnapshot& s) {
  // The size is columns first but the cursor is row first, as in "[screen 80x24 cursor=3,10]".
  return fmt::format("[screen {}x{} cursor={},{}{}]\n", s.cols, s.rows, s.cursor_row, s.cursor_col,
                     s.alt_screen ? " tui" : "") +
         s.screen;
}

TrustAnswer confirm_host_key_dialog(std::string_view question) {
  switch (ask_yes_no_in_dialog(question, "pelk: trust host key")) {
    case YesNoAnswer::Yes: return TrustAnswer::Yes;
    case YesNoAnswer::No: return TrustAnswer::No;
    case YesNoAnswer::Unavailable: break;
  }
  // Only an explicit Yes gives trust; whatever is neither Yes nor No ends here.
  return TrustAnswer::Unavailable;
}

}  // namespace pelk::cli
