// Files copied on the destination's host itself, by one script there (nothing crosses this
// machine but the names).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/exec/exec_outcome.h"
#include "engine/exec/operation_shared.h"
#include "engine/transfer/copy_plan.h"

namespace pelk::transfer {

// The script that copies files on the destination's host itself (standard input: source,
// destination, temporary path and the octal bits of the file it replaces, or nothing, per file;
// prints "OK {digest} {dest}" or "ERR {dest}").
std::string same_host_copy_script(std::optional<std::uint32_t> mode);

// Copies every file of `indices` on the host itself: each into its ".pelk-part" sibling (an
// existing destination is copied first, so it keeps its owner and its bits unless `mode` is
// given), then renamed into place. The paths travel on standard input, never in the script text. Digests by destination path.
// The copy's cancel flag (`control`) stops the host's script.
asio::awaitable<Result<std::map<std::string, std::string>>> copy_on_host(Side side, const CopyPlan& plan,
                                                                        const std::vector<std::size_t>& indices,
                                                                        std::optional<std::uint32_t> mode,
                                                                        std::shared_ptr<OperationShared> control);

// How long a host's copy of `files` files of `bytes` bytes in all may take: kSameHostCopyLimit and
// a second more for every kSameHostCopyRate bytes and every kSameHostCopyFilesPerSecond files.
// PELK_SAME_HOST_COPY_SECS (whole seconds above 0) sets the whole limit instead (for tests).
std::chrono::seconds same_host_copy_limit(std::size_t files, std::uint64_t bytes);

// Why a host's copy stopped short, the end of "copy on HOST did not finish (N of M files): ": its
// time limit, else the host's own words, else how it ended.
std::string unfinished_reason(const ExecOutcome& outcome, std::chrono::seconds limit);

}  // namespace pelk::transfer
