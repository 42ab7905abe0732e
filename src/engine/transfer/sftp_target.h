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

asio::awaitable<Result<std::unique_ptr<TargetFile>>> create_sftp_target(RemoteSide& side, std::string path,
                                                                        std::optional<std::uint32_t> perms);
asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume_sftp_target(RemoteSide& side, std::string path,
                                                                        std::uint64_t offset);

}  // namespace pelk::transfer
