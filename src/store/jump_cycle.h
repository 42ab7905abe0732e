// Finds a loop in jump chains before a host is saved: each host's `jump` names further hosts,
// which may have jumps of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"

namespace pelk {

// Answers a host's jump text, or nothing when the name is not a known host or has no jump.
using JumpLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Walks depth-first from `name`; returns the chain from the start to the host whose jump closes
// the loop, followed by the repeated name, or nothing. `chain` is the walk so far (pass an empty
// list). Below a depth of 17 names the walk stops looking further along a branch.
std::optional<std::vector<std::string>> find_jump_cycle(std::string_view name, const JumpLookup& lookup,
                                                        std::vector<std::string>& chain);

// "jump host cycle: a -> b -> a"
std::string jump_cycle_message(const std::vector<std::string>& cycle);

// USAGE "jump host cycle: ..." when giving the host `alias` the jump text `jump` closes a loop
// through the jumps of `hosts` (every other host keeps its saved jump).
Result<void> check_jump_cycle(const std::vector<Host>& hosts, std::string_view alias,
                              const std::optional<std::string>& jump);

// The pieces of a jump text: split on ',', trimmed, empty pieces dropped.
std::vector<std::string> split_jump_list(std::string_view jump);

}  // namespace pelk
