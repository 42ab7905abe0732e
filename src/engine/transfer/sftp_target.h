// A copy's temporary file on a host: WRITE requests stay outstanding across calls on the host's
// SFTP session, which other transfers share.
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
asio::awaitable<Result<std::unique_ptr<TargetFile>>> create_sftp_target(RemoteSide& side, std::string path,
                                                                        std::optional<std::uint32_t> perms,
                                                                        std::string named);
asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume_sftp_target(RemoteSide& side, std::string path,
                                                                        std::uint64_t offset, std::string named);

}  // namespace pelk::transfer
