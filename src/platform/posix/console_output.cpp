#include "platform/console_output.h"

namespace pelk {

// Terminals here take UTF-8 and escape sequences as they are.
void prepare_console_output() {}

std::optional<unsigned> console_output_code_page() { return std::nullopt; }

}  // namespace pelk
