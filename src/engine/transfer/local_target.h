// A copy's temporary file on this machine: small writes are held back and go out with the close,
// the bits, the times and the rename, in one job on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

// `named`: the path its failed writes and close name (TargetFile).
asio::awaitable<Result<std::unique_ptr<TargetFile>>> create_local_target(std::string path,
                                                                         std::optional<std::uint32_t> perms,
                                                                         std::string named);
asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume_local_target(std::string path, std::uint64_t offset,
                                                                         std::string named);

}  // namespace pelk::transfer
