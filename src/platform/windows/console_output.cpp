#include "platform/console_output.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>

namespace pelk {
namespace {

struct Saved {
  std::optional<unsigned> code_page;  // as found, when a console was there
  bool code_page_changed = false;
  HANDLE handles[2] = {nullptr, nullptr};
  std::optional<DWORD> modes[2];      // each handle's mode before a change
};

Saved& saved() {
  static Saved s;
  return s;
}

std::once_flag g_prepared;

ConsoleOutputState state_of(HANDLE handle) {
  ConsoleOutputState state;
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return state;
  state.is_console = true;
  state.mode = mode;
  state.code_page = ::GetConsoleOutputCP();
  return state;
}

void restore_console() {
  Saved& s = saved();
  for (int i = 0; i < 2; ++i) {
    if (s.modes[i]) (void)::SetConsoleMode(s.handles[i], *s.modes[i]);
  }
  if (s.code_page_changed && s.code_page) (void)::SetConsoleOutputCP(*s.code_page);
}

void prepare_once() {
  Saved& s = saved();
  if (UINT cp = ::GetConsoleOutputCP(); cp != 0) s.code_page = cp;
  s.handles[0] = ::GetStdHandle(STD_OUTPUT_HANDLE);
  s.handles[1] = ::GetStdHandle(STD_ERROR_HANDLE);
  bool changed = false;
  for (int i = 0; i < 2; ++i) {
    const ConsoleOutputState state = state_of(s.handles[i]);
    const ConsoleOutputPlan plan = console_output_plan(state);
    if (plan.code_page && !s.code_page_changed && ::SetConsoleOutputCP(*plan.code_page)) {
      s.code_page_changed = true;
      changed = true;
    }
    // Standard error is often the same console handle as standard output: set it once.
    if (plan.mode && !(i == 1 && s.handles[1] == s.handles[0]) && ::SetConsoleMode(s.handles[i], *plan.mode)) {
      s.modes[i] = state.mode;
      changed = true;
    }
  }
  if (changed) std::atexit(&restore_console);
}

}  // namespace

void prepare_console_output() { std::call_once(g_prepared, &prepare_once); }

std::optional<unsigned> console_output_code_page() {
  // The code page the user's console had, not the one this process set for its own output.
  if (saved().code_page_changed) return saved().code_page;
  if (UINT cp = ::GetConsoleOutputCP(); cp != 0) return cp;
  return std::nullopt;
}

}  // namespace pelk
