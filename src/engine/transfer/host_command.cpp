/*
 * Packs a shell command, its input, time limit and cancel flag into one request and runs it over
 * the side's own connection.
 */
#include "engine/transfer/host_command.h"

#include "engine/exec/exec_channel.h"
#include "engine/files/file_helpers.h"
#include "engine/ssh/channel_source.h"

namespace pelk::transfer {

asio::awaitable<Result<ExecOutcome>> run_on_host(RemoteSide& side, std::string command, std::chrono::seconds limit,
                                                 std::string stdin_bytes, std::shared_ptr<OperationShared> cancel) {
  ExecRequest request{.script = wrap_in_sh_c(command),
                      .stdin_bytes = std::move(stdin_bytes),
                      .timeout_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(limit).count()),
                      .cancel = std::move(cancel)};
  // Not a coroutine: the request is built at the call itself, and the caller awaits what is
  // returned.
  return exec_on_channel(channel_source(side.connection), std::move(request));
}

}  // namespace pelk::transfer
