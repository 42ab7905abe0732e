// What a copy request reports once it ended, besides its result: a cancelled copy's error, and the
// `transfer` event.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/file_records.h"
#include "core/protocol/request.h"
#include "engine/exec/operation_shared.h"

namespace pelk::transfer {

// Whatever a cancelled copy ran into on its way out (a wait on a server given up, a file left
// half-sent), it ended because it was cancelled: a failure while `control` is raised becomes
// copy_cancelled_error. Whether it was cancelled.
bool settle_cancelled(Result<CopyResult>& result, const std::shared_ptr<OperationShared>& control);

// What the event tells of a run besides the request and its result.
struct CopyRunFacts {
  bool sudo = false;       // a side worked through sudo (a root login does not count)
  bool cancelled = false;  // settle_cancelled's answer
  std::uint64_t ms = 0;       // the whole request
  std::uint64_t open_ms = 0;  // until every side was open
  std::uint64_t hash_ms = 0;  // hashing sources for the result's digests
};

// The `transfer` event's fields: the hosts, the times, and the counts or the error.
JsonValue copy_event(const req::Copy& request, const Result<CopyResult>& result, const CopyRunFacts& facts);

}  // namespace pelk::transfer
