#include "engine/transfer/host_command.h"

#include "engine/exec/exec_channel.h"
#include "engine/files/file_helpers.h"
#include "engine/ssh/channel_source.h"

namespace pelk::transfer {

asio::awaitable<Result<ExecOutcome>> run_on_host(RemoteSide& side, std::string command, std::chrono::seconds limit,
                                                 std::string stdin_bytes) {
  return exec_capture(channel_source(side.connection), wrap_in_sh_c(command), std::move(stdin_bytes), limit, false);
}

}  // namespace pelk::transfer
