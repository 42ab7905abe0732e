// Compacting a terminal screen for an agent's reply: trimmed rows, long runs of one punctuation
// character cut, blank edges dropped and repeated rows collapsed into one with a count.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

std::string compress_screen_rows(std::string_view text);

}  // namespace pelk
