// Small text views of the client: a session's emulated screen under a one-line header, a remote
// listing or stat as aligned columns, and the desktop question that confirms a host key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/render/file_text.h"
#include "core/protocol/file_records.h"
#include "core/protocol/session_records.h"

namespace pelk::cli {

// "[screen COLSxROWS cursor=ROW,COL tui]" (" tui" only in the alternate screen), a line feed, then
// the screen text as it is.
std::string render_screen_snapshot(const ScreenSnapshot& snapshot);

// One line per entry (file_text.h): type, mode, size, mtime (19 blanks when unknown), name, "/"
// after a dir.
using ::pelk::render_file_entries;

enum class TrustAnswer { Yes, No, Unavailable };

// Asks the person at the desktop, in a Yes/No box captioned "pelk: trust host key" with No as the
// default, whether to trust a host key. Unavailable where no box can be shown (no desktop, or a
// system without one); the caller then names the command for the user's own terminal.
TrustAnswer confirm_host_key_dialog(std::string_view question);

}  // namespace pelk::cli
