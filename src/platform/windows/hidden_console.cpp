#include "platform/hidden_console.h"

#include <io.h>

#include "platform/not_yet.h"

namespace pelk {

bool stdin_is_terminal() { return ::_isatty(0) != 0; }
bool stdout_is_terminal() { return ::_isatty(1) != 0; }
bool stderr_is_terminal() { return ::_isatty(2) != 0; }

Result<SecretText> read_hidden_terminal_line(std::string_view) {
  return fail(not_available_yet("hidden console input"));
}

}  // namespace pelk
