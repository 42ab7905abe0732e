// Key names as agents write them ("ctrl-c", "down*3", "q,G", "ctrl-shift-end") turned into the bytes
// a terminal keyboard sends, so full-screen programs react as they would to a person.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

// One byte string per key press, in order. `app_cursor`: the program asked for application cursor
// keys (arrows then send ESC O x). USAGE "unknown key '{}'" (with the list of names as hint) or
// "bad repeat in key '{}'".
Result<std::vector<std::string>> parse_key_names(std::string_view keys, bool app_cursor);

}  // namespace pelk
