#include "cli/daemon_command.h"

#include <fmt/format.h>

#include "cli/render/output.h"
#include "cli/render/value_printers.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "engine/daemon/round_trip.h"
#include "engine/daemon/serve.h"
#include "engine/daemon_log.h"

namespace pelk::cli {
namespace {

using Out = Result<int>;

void print_result(bool json, const JsonValue& value, const std::string& text) {
  if (json) print_json_value(value);
  else print_text(text);
}

JsonValue object_with(const char* key, JsonValue value) {
  JsonValue out = JsonValue::object();
  out[key] = std::move(value);
  return out;
}

std::string pid_text(const JsonValue& ping) {
  auto pid = ping.is_object() ? ping.find("pid") : ping.end();
  return json_to_compact_text(ping.is_object() && pid != ping.end() ? *pid : JsonValue());
}

asio::awaitable<Out> stop_daemon(ClientContext& ctx, bool json, bool restarting) {
  const Request shutdown{req::Shutdown{}};
  auto stopped = co_await client_request(ctx, shutdown);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  if (*stopped && !co_await wait_for_daemon_exit(ctx.dir, ctx.options.exit_wait)) {
    co_return fail(ErrorCode::Timeout,
                   restarting ? "daemon did not stop within 5s; restart was not completed" : "daemon did not stop within 5s");
  }
  if (!restarting) {
    bool was = stopped->has_value();
    print_result(json, object_with("stopped", was), was ? "daemon stopped" : "daemon was not running");
  }
  co_return 0;
}

}  // namespace

asio::awaitable<Result<int>> run_daemon_command(const DaemonCmd& command, ClientContext& ctx, bool json) {
  using Cmd = DaemonCmd;
  if (std::holds_alternative<Cmd::Run>(command.value)) {
    auto served = co_await daemon_serve(ctx.dir);
    if (!served) co_return std::unexpected(std::move(served.error()));
    co_return 0;
  }
  if (std::holds_alternative<Cmd::Start>(command.value)) {
    const Request ping{req::Ping{}};
    auto pong = co_await client_connect_or_start(ctx, ping);
    if (!pong) co_return std::unexpected(std::move(pong.error()));
    print_result(json, *pong, fmt::format("daemon running (pid {})", pid_text(*pong)));
    co_return 0;
  }
  if (std::holds_alternative<Cmd::Stop>(command.value)) co_return co_await stop_daemon(ctx, json, false);
  if (std::holds_alternative<Cmd::Restart>(command.value)) {
    if (auto stopped = co_await stop_daemon(ctx, json, true); !stopped) co_return stopped;
    const Request ping{req::Ping{}};
    auto pong = co_await client_connect_or_start(ctx, ping);
    if (!pong) co_return std::unexpected(std::move(pong.error()));
    print_result(json, *pong, fmt::format("daemon restarted (pid {})", pid_text(*pong)));
    co_return 0;
  }
  if (std::holds_alternative<Cmd::Status>(command.value)) {
    const Request status_request{req::DaemonStatus{}};
    auto status = co_await client_request(ctx, status_request);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (!*status) {
      print_result(json, object_with("running", false), "daemon not running (it starts automatically on demand)");
    } else {
      print_daemon_status(json, **status);
    }
    co_return 0;
  }
  const auto& logs = std::get<Cmd::Logs>(command.value);
  std::string text = read_last_lines(ctx.dir.daemon_log_path(), logs.tail).value_or("");
  print_json_or_text_session(json, object_with("log", text), text);
  co_return 0;
}

}  // namespace pelk::cli
