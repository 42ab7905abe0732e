// A command a copy runs through a host's login shell beside its SFTP session (a delete, a link, a
// link's time, digests, a rename or removal the session could not do, a copy within the host): `sh
// -c` on a new channel of the side's pooled connection, its output kept in memory, ended once its
// time limit (copy_tuning.h) is up, or once `cancel` (the copy's cancel flag) is raised.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/exec/exec_outcome.h"
#include "engine/exec/operation_shared.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

asio::awaitable<Result<ExecOutcome>> run_on_host(RemoteSide& side, std::string command, std::chrono::seconds limit,
                                                 std::string stdin_bytes = {},
                                                 std::shared_ptr<OperationShared> cancel = nullptr);

}  // namespace pelk::transfer
