// Whether a process that left its id in a file (a status record, say) still runs. Process ids are
// reused, so the record also keeps a mark of when its writer started: a later process under the
// same id has another mark and is not taken for the writer.
#pragma once

#include <cstdint>

namespace pelk {

// When this process started, as an opaque number for process_still_runs; 0 when it is unknown.
std::uint64_t current_process_start_mark();

// False when no process with `pid` runs (an ended one the system still lists counts as gone), or
// when the one that does started at another mark than `start_mark` (0: any start counts). A
// process that cannot be inspected (another account's) counts as running.
bool process_still_runs(std::uint64_t pid, std::uint64_t start_mark);

}  // namespace pelk
