// Partial names that belong to one copy run. Two copies of one target, from two daemons or two
// processes, each build under a name of their own, so neither ever writes into, renames or removes
// what the other is building. A run's mark names its owner (machine, process and when that process
// started), so a later copy can tell a leftover whose owner is gone from one still being written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

// One run's mark, known to this process as running until it goes.
class RunMark {
 public:
  RunMark();
  ~RunMark();
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

  // "{machine}-{pid}-{start}-{random}": lower-case letters, digits and '-' only.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Whether the run that left `mark` is provably over: a mark of this machine whose process no longer
// runs (or another process now holds its id), or one of this process that none of its runs holds.
// A mark of another machine (a folder shared between machines), or one that does not read, is never
// taken for over: its owner cannot be asked.
bool run_is_over(const std::string& mark);

// Whether `name`, an entry of a folder, is a partial name (a partial file or a staging folder) that
// a run now over left there: ".{name}~{mark}.pelk-part" with a mark run_is_over takes for over. The
// name a large file's failed run leaves its bytes under, to be gone on from, is not one.
bool is_over_run_part(std::string_view name);

// Removes leftovers of runs that are over: `seen` (found by listings made already) and those in
// `folders` (listed here, one listing each), except those of the destination files of `kept`,
// which a transfer of this copy goes on from (take_left_part). Nothing here fails a copy.
asio::awaitable<void> sweep_over_runs(Side side, std::vector<PlannedDelete> seen, std::vector<std::string> folders,
                                      std::vector<std::string> kept);

// Removes the leftovers beside `path` (partial files and staging folders of runs for that same
// name) whose runs are over; anything else stays. Nothing here fails a copy: a leftover that cannot
// be listed or removed stays for a later one.
asio::awaitable<void> sweep_over_runs(Side side, std::string path);

// The partial files and staging folders beside `path` that runs now over left for its name (none
// when the folder cannot be listed).
asio::awaitable<std::vector<PlannedDelete>> over_run_leftovers(Side side, std::string path);

// A large file's partial file left by a run that is over, moved to `mine` (this run's partial name)
// so that this run may go on from its bytes: the one under the name every run leaves it under
// (part_path), else one still under the name of a run that ended without leaving it so (a process
// killed). The move is one rename, so of two runs only one ever takes a partial file; the other
// starts afresh. Other leftovers of runs that are over go. False when none was taken.
asio::awaitable<bool> take_left_part(Side side, std::string path, std::string mine);

}  // namespace pelk::transfer
