// The recent-errors half of `pelk diag`: the script that prints the last hour's journal errors (or
// the end of the kernel log), and the folding of lines that differ only in their numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// 236 bytes: the journal's errors of the last hour, else the last 20 lines of the kernel log;
// each log command under `timeout 20` where the host has `timeout`.
extern const std::string_view kRecentErrorsScript;

// Trimmed non-empty lines, grouped by the text after their second space with digits made 0;
// a repeated group prints as "{first line}  [×{count}, last {time of the last}]".
std::vector<std::string> collapse_error_lines(std::string_view text);

}  // namespace pelk
