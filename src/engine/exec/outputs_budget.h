// The bound on the saved-output folder as a whole. Each stream has its own quota, but many runs of
// a chatty command would still fill the disk: a capture asks for room before it writes, the oldest
// saved outputs no command still writes nor just finished are removed to make it, and a capture
// that cannot get room stops saving (its result says so).
#pragma once

#include <cstdint>
#include <filesystem>

namespace pelk {

// Room for `bytes` more in `folder`, whose files may hold `cap` bytes in all. The folder's total
// is counted once per process and kept up to date by the grants; near the cap it is counted
// again from the disk (other processes and the retention sweep change it too) and the oldest
// files neither in use nor just finished (capture_file_kept) are removed until a tenth of the cap
// is free beside the request. False when even that leaves no room. Safe from any thread.
bool reserve_outputs_room(const std::filesystem::path& folder, std::uint64_t cap, std::uint64_t bytes);

}  // namespace pelk
