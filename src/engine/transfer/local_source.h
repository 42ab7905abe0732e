// A copy's source file on this machine: read in blocks on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

asio::awaitable<Result<std::unique_ptr<SourceFile>>> open_local_source(std::string path, std::uint64_t size_hint);

}  // namespace pelk::transfer
