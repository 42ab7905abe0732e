/*
 * Compares a console's settings with the needed ones and plans only the differences.
 */
#include "platform/console_output.h"

namespace pelk {

ConsoleOutputPlan console_output_plan(const ConsoleOutputState& state) {
  ConsoleOutputPlan plan;
  if (!state.is_console) return plan;
  if (state.code_page != kUtf8CodePage) plan.code_page = kUtf8CodePage;
  // Mode 0x3 becomes 0x7, its other bits kept.
  if ((state.mode & kVirtualTerminalProcessing) == 0) plan.mode = state.mode | kVirtualTerminalProcessing;
  return plan;
}

}  // namespace pelk
