// One file of a copy carried from its source into a ".NAME.pelk-part" sibling of its destination,
// its bits and time set, then renamed over the final name; its digest taken on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/exec/operation_shared.h"
#include "engine/transfer/copy_plan.h"

namespace pelk::transfer {

struct FileOutcome {
  std::uint64_t bytes = 0;
  std::string digest;  // empty for a resumed file
  bool resumed = false;
  std::string warning;
};

// The file streamed to its destination; a failed small file leaves no partial file behind.
asio::awaitable<Result<FileOutcome>> transfer_file(const PlannedFile& file, Side dest_side,
                                                   std::optional<std::uint32_t> explicit_mode,
                                                   std::shared_ptr<OperationShared> control);

bool is_cancelled(const std::shared_ptr<OperationShared>& control);

std::uint32_t now_unix_secs();

// Whether a file's first bytes are a "#!" line ending in CR LF (it fails to run on Unix); the
// warning the copy gives for it.
bool starts_crlf_script(std::string_view head);
std::string crlf_script_warning(Side source_side, std::string_view source_path);

}  // namespace pelk::transfer
