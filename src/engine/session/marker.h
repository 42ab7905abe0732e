// How a session tells the shell's own output apart from everything else: the command line that
// `session run` types between a begin and an end marker, the prompt hook that makes every prompt
// start with a prompt mark carrying `$?`, and the splitter that cuts those marks out of the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/regex.h"

namespace pelk {

// The line typed into every new shell; installing it twice does not stack.
const std::string& prompt_hook_script();
// The same line trimmed, with ";" appended, to put in front of a command.
std::string prompt_hook_prefix();

// " [prefix ]printf '%s_%s\n' __PELK_B ID; eval CMD; printf '\n%s_%s_%s\n' __PELK_E ID "$?"\n"
std::string marked_command_line(std::string_view command, std::string_view id, bool install_hook);

// Whole begin and end marker lines, to cut out of text handed to agents.
const Regex& marker_line_pattern();
// Any end marker: group 1 the run id, group 2 the status.
const Regex& end_marker_pattern();
// The end marker of one run; group 1 the status.
Regex run_end_pattern(std::string_view id);

struct PromptPiece {
  bool is_mark = false;
  std::string text;                   // a text piece
  std::optional<std::int64_t> status;  // a mark's exit status
};

// Splits decoded terminal text at prompt marks (ESC "]6973;P" payload BEL); `carry` holds an
// unfinished mark or the start of an introducer between calls.
std::vector<PromptPiece> split_prompt_marks(std::string& carry, std::string_view chunk);

}  // namespace pelk
