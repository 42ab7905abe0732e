/*
 * Runs the forward subcommands against the daemon and prints what it answers. run_forward_arm sets
 * up the client and drives run_forward, which picks the arm by the command's alternative and
 * awaits it. Add and stop may start a daemon, while list only asks one that is already running.
 */
#include "cli/commands/forward.h"

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/render/forward_text.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/protocol/forward_records.h"
#include "core/protocol/result_codec.h"

namespace pelk::cli {

asio::awaitable<Result<int>> forward_add(const ForwardCmd::Add& add, ClientContext& client, bool json) {
  // The request is a local of the coroutine, so it stays alive across the co_await below.
  const Request request{req::ForwardAdd{add.host, add.local, add.remote, add.dynamic}};
  auto asking = client_connect_or_start(client, request);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(answer.error());
  auto info = decode_result<ForwardInfo>(std::move(*answer));
  if (!info) co_return fail(info.error());
  if (json) print_json_line(result_json_text(*info));
  else print_text(fmt::format("{}  {}\n", info->id, info->description));
  co_return 0;
}

asio::awaitable<Result<int>> forward_list(const ForwardCmd::List&, ClientContext& client, bool json) {
  const Request request{req::ForwardList{}};
  // Forwards live in the daemon: without it there is nothing to list, which is not "none active".
  if (client.no_daemon) co_return fail(needs_daemon_error(request));
  auto asking = client_request(client, request);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(answer.error());
  std::vector<ForwardInfo> forwards;
  // There are three outcomes: a failed request has already returned, an empty answer means no
  // daemon is running and leaves the list empty, and a value is decoded. The last two share the
  // printing below.
  if (*answer) {
    auto decoded = decode_result_list<ForwardInfo>(std::move(**answer));
    if (!decoded) co_return fail(decoded.error());
    forwards = std::move(*decoded);
  }
  if (json) print_json_line(result_list_json_text(forwards));
  else print_text(forward_list_text(forwards));
  co_return 0;
}

// The answer is not decoded into a record: --json prints it as received, and the text form takes
// the id from the command line.
asio::awaitable<Result<int>> forward_stop(const ForwardCmd::Stop& stop, ClientContext& client, bool json) {
  const Request request{req::ForwardStop{stop.id}};
  auto asking = client_connect_or_start(client, request);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(answer.error());
  if (json) print_json_value(*answer);
  else print_text(fmt::format("forward {} stopped\n", stop.id));
  co_return 0;
}

asio::awaitable<Result<int>> run_forward(const ForwardCmd& cmd, ClientContext& client, bool json) {
  auto running = row_of(kForwardRows, cmd).arm(cmd, client, json);
  co_return co_await std::move(running);
}

// The client lives on this stack frame and the coroutine only refers to it, which works because
// run_async_arm returns the finished result.
Result<int> run_forward_arm(ForwardCmd& cmd, CommandContext& ctx) {
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_forward(cmd, client, ctx.json));
}

}  // namespace pelk::cli
