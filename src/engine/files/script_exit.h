// The traps of a remote script that leaves names of its own beside a user's files (a temporary
// file, a link to the old content, a partial copy, a staging folder): its clean-up runs however
// the script ends.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// Shell text after which `clean_up` runs on every exit. A channel that is gone makes the next
// write to standard output or error a SIGPIPE, of which dash dies without its EXIT trap: PIPE is
// ignored, so such a write only fails. HUP, INT and TERM exit as those signals would (129, 130,
// 143); a trap that did not exit would let the script go on. `clean_up` stands inside single
// quotes: it holds none. The ignored PIPE reaches every program the script starts, so a script
// that starts one meant to outlive it (a job) sets these traps in a subshell of their own.
std::string exit_traps(std::string_view clean_up);

}  // namespace pelk
