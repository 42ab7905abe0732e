// The copy of the program a daemon runs from ("pelk-daemon-{stamp}.exe" in the run folder): made by
// renaming a whole copy flushed to the disk, and checked to be the program before every start, so
// that a copy damaged since (cut short, replaced by another file, a folder in its place) is made
// anew instead of failing every later call. The check costs two file statuses: what the last one
// found is kept beside the copy (its size, identity and change stamps, and the program's), and
// the bytes are compared (by digest) only when a stamp moved.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "platform/file_handle.h"
#include "store/data_dir.h"

namespace pelk {

// The name of this build's copy of the program in the run folder: "pelk-daemon-{stamp}.exe".
std::string staged_daemon_name();

// How long a launch waits for another one in the data folder that is still checking or making the
// copy, before it goes on alone.
inline constexpr std::chrono::milliseconds kStagedProgramLockWait{30000};

// The lock one launch in the data folder holds while it checks and makes the copy: an open file's
// lock ("staged-program.lock"), which the system lets go with its holder however that ends, so a
// call killed while it copies keeps no later start waiting. Waits up to `wait` while a live holder
// is at work; none when it still holds it then, or when the lock cannot be had at all.
std::optional<FileHandle> lock_staged_program(const DataDir& dir, std::chrono::milliseconds wait);

// The path of this build's copy of `program`, ready to start: made when missing, made anew when it
// is not the program (another size, other bytes), or whatever stands there with `again`; anything
// but a regular file in its place is moved aside first (to "{name}.{8 random characters}.aside"). Each repair is
// said in daemon.log. One launch at a time in the data folder does this (`lock_wait`: how long it
// waits for another). Fails with IO "copy daemon executable: {program} to {copy}: {the system's
// text}" (with a hint naming the room it needs and `--no-daemon` when the disk has too little), or
// IO naming what stands in the copy's place when it cannot be moved aside.
Result<std::filesystem::path> ready_staged_program(const DataDir& dir, const std::filesystem::path& program,
                                                   bool again,
                                                   std::chrono::milliseconds lock_wait = kStagedProgramLockWait);

}  // namespace pelk
