// The copy between this machine and hosts, or between two hosts relayed through this machine:
// the sources and the destination are resolved, each source tree is walked against what stands at
// its target, and every new or changed file streams into a ".NAME.pelk-part" sibling that is
// renamed over the final name only once it is complete. Folders are made first; file times and
// modes follow the sources; SHA-256 digests are taken while streaming.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "core/protocol/request.h"
#include "engine/exec/operation_shared.h"
#include "engine/transfer/copy_digests.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/copy_side.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/same_host_copy.h"

namespace pelk::transfer {

class RecentCopies;

struct CopyJob {
  std::vector<Endpoint> srcs;
  Endpoint dst;
  CopyOptions options;
  std::optional<std::uint32_t> mode;
  // Every host the job names, by alias.
  std::map<std::string, RemoteSide*> sides;
  // Milliseconds spent hashing sources for the result's digests are added here.
  std::uint64_t* hash_ms = nullptr;
  // When set, receives the settled plan (a sudo install needs what went into staging).
  CopyPlan* plan_out = nullptr;
  // When set, receives the digests of the files the copy read, by destination path.
  DigestsByPath* digests_out = nullptr;
  // When set, runs on the plan once it is made, before any digest is taken or anything is written
  // (a copy through sudo settles there what root finds at the real paths), with the time the
  // listing began; its failure ends the copy.
  std::function<asio::awaitable<Result<void>>(CopyPlan&, DigestsByPath&, std::uint32_t listed_at)> settle_plan;
  // When set, takes the files whose source lies on the destination's host (their indices in the
  // plan) instead of the host's own copy there, and answers their digests by destination path: a
  // copy through sudo leaves them to root's install, which reads each where its source is staged.
  std::function<asio::awaitable<Result<std::map<std::string, std::string>>>(const CopyPlan&,
                                                                           const std::vector<std::size_t>&)>
      on_host;
  // Raised when the request's client went away or the daemon was stopped: no further file starts,
  // a file in flight stops at its next block, and a partial file below the resume size goes.
  std::shared_ptr<OperationShared> control;
  // How another copy refused because of this one names it ("SRC... -> DST" as the request gave them).
  std::string description;
  // The data folder's note of files copied just after their source changed (recent_copies.h):
  // read before the plan's decisions are final, told of every file written, saved however the
  // copy ends. None: nothing is read or noted.
  RecentCopies* recent = nullptr;
};

// The error of a copy stopped by its cancel flag: DAEMON, as the daemon answers any request it
// cancelled.
Error copy_cancelled_error(std::uint64_t files_done);

// Plans and runs the copy; `duration_ms` is left to the caller.
asio::awaitable<Result<CopyResult>> copy_task(const CopyJob& job);

// The copy's "mode" text as permission bits: an optional "+", then octal digits whose value is at
// most 7777.
Result<std::optional<std::uint32_t>> parse_copy_mode(const std::optional<std::string>& text);

}  // namespace pelk::transfer
