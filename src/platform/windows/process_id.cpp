/*
 * Gives this process's Windows id, widened to 64 bits.
 */
#include "platform/process_id.h"

#include <windows.h>

namespace pelk {

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace pelk
