// The copy of the program a daemon runs from ("pelk-daemon-{stamp}.exe" in the run folder): made by
// renaming a whole copy flushed to the disk, and checked to be the program before every start, so
// that a copy damaged since (cut short, replaced by another file, a folder in its place) is made
// anew instead of failing every later call. The check costs two file statuses: what the last one
// found is kept beside the copy (its size, identity and change stamps, and the program's), and
// the bytes are compared (by digest) only when a stamp moved.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "store/data_dir.h"

namespace pelk {

// The name of this build's copy of the program in the run folder: "pelk-daemon-{stamp}.exe".
std::string staged_daemon_name();

// The path of this build's copy of `program`, ready to start: made when missing, made anew when it
// is not the program (another size, other bytes), or whatever stands there with `again`; anything
// but a regular file in its place is moved aside first (to "{name}.{8 random characters}.aside"). Each repair is
// said in daemon.log. Fails with IO "copy daemon executable: {}" (the system's text), or IO naming
// what stands in the copy's place when it cannot be moved aside.
Result<std::filesystem::path> ready_staged_program(const DataDir& dir, const std::filesystem::path& program,
                                                   bool again);

}  // namespace pelk
