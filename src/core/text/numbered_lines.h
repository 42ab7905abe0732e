// Lines of a text numbered the way an editor listing shows them, for the snippet of a remote file
// edit: the number right-aligned in six places, a tab, the line without its trailing CRs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// Lines `first` to `last` inclusive, counted from 1; numbers with no line (0, or past the end)
// are skipped. A number of more than six digits is written whole.
std::vector<std::string> numbered_lines(const std::vector<std::string_view>& lines, std::size_t first,
                                        std::size_t last);

}  // namespace pelk
