/*
 * Returns this process's id from getpid as a 64-bit number.
 */
#include "platform/process_id.h"

#include <unistd.h>

namespace pelk {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace pelk
