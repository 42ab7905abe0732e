// This process's id, as logs and temporary names show it.
#pragma once

#include <cstdint>

namespace pelk {

std::uint64_t current_process_id();

}  // namespace pelk
