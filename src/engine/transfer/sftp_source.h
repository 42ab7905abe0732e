// A copy's source file on a host: READ requests stand in a window ahead of the reader on the
// host's SFTP session, which other transfers share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

asio::awaitable<Result<std::unique_ptr<SourceFile>>> open_sftp_source(RemoteSide& side, std::string path,
                                                                      std::uint64_t size_hint);

}  // namespace pelk::transfer
