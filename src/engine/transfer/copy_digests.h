// Digests in a copy: of files on either side (a few slices at once), the decisions --checksum
// leaves to them, and the digests a result reports (the file's, the tree's, a verification).
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

// The digests a copy knows, by destination path.
using DigestsByPath = std::unordered_map<std::string, std::string>;

// Digests of files on one side by path, a few batches at once (sha256_batch); a file that cannot
// be hashed has no entry.
asio::awaitable<Result<std::map<std::string, std::string>>> sha256_files(Side side, std::vector<std::string> paths);

// Equal sizes under --checksum: the digests decide Unchanged or Replace; the source digests found
// go to `digests` by destination path.
asio::awaitable<Result<void>> compare_by_digest(CopyPlan& plan, Side dest_side, DigestsByPath& digests);

struct DigestNeeds {
  bool single_file = false;  // the result's sha256 of a copy of one file
  bool tree = false;         // the result's tree digest of a copy of one folder
  bool verify = false;       // every destination file hashed again and compared
  bool use_memo = false;     // digests of unchanged files may come from the memo
  bool checksum = false;     // the copy already compared content (--checksum): no hint suggests it
  // Files listed with a time before this, less two seconds, may be kept in the memo.
  std::uint32_t listed_at = 0;
  std::uint64_t* hash_ms = nullptr;
};

// Completes `digests` (by destination path) with what the result needs and sets its digests;
// a verification that finds a difference is the error.
asio::awaitable<Result<void>> result_digests(const CopyPlan& plan, Side dest_side, const DigestNeeds& needs,
                                             DigestsByPath& digests, CopyResult& result);

}  // namespace pelk::transfer
