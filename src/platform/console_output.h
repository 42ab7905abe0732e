// The local console the program writes to. On Windows a console shows text in its output code
// page and draws escape sequences only with virtual-terminal processing on, so where standard
// output or standard error is a console the program switches it to UTF-8 and VT processing for
// its run and puts the old settings back at exit. Where neither is a console (pipes, files, no
// console at all) nothing is touched. Other systems need none of this.
#pragma once

#include <optional>

namespace pelk {

inline constexpr unsigned kUtf8CodePage = 65001;
inline constexpr unsigned long kVirtualTerminalProcessing = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING

// One output handle as found.
struct ConsoleOutputState {
  bool is_console = false;   // the handle is a console (its mode could be read)
  unsigned code_page = 0;    // the console's output code page
  unsigned long mode = 0;    // the handle's console mode
};

// What to change on it; nothing set means leave it as it is.
struct ConsoleOutputPlan {
  std::optional<unsigned> code_page;
  std::optional<unsigned long> mode;
};

ConsoleOutputPlan console_output_plan(const ConsoleOutputState& state);

// Applies the plan to standard output and standard error, once per process; the old code page
// and modes come back at exit.
void prepare_console_output();

// The console's output code page as it was before this process changed it; none without a
// console.
std::optional<unsigned> console_output_code_page();

}  // namespace pelk
