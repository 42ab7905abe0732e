#include "cli/host_command.h"

#include "cli/async_arm.h"
#include "cli/commands/host.h"
#include "cli/hidden_input.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "engine/daemon/client.h"

namespace pelk::cli {
namespace {

asio::awaitable<Result<JsonValue>> ask_running_daemon(ClientContext& client, const Request& request) {
  auto answer = co_await client_request(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return fail(ErrorCode::Daemon, "no daemon running");
  co_return std::move(**answer);
}

}  // namespace

Result<int> run_host_arm(HostCmd& cmd, CommandContext& ctx) {
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  HostCommandContext host;
  host.data_dir = ctx.dir;
  host.json = ctx.json;
  host.connect_or_start = [&client](const Request& request) {
    return run_async_request(client_connect_or_start(client, request));
  };
  host.request_running = [&client](const Request& request) {
    return run_async_request(ask_running_daemon(client, request));
  };
  host.read_hidden_input = read_hidden_input;
  host.write_stdout = [](std::string_view text) { write_stdout(text); };
  host.write_stderr = [](std::string_view text) { write_stderr(text); };
  host.json_ascii_escape = [](std::string json) { return json_ascii_escape(json); };
  return run_host_command(cmd, host);
}

}  // namespace pelk::cli
