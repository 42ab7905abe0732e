#include "cli/daemon_command.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "engine/daemon/round_trip.h"
#include "engine/daemon/serve.h"
#include "engine/daemon_log.h"

namespace pelk::cli {
namespace {

using Out = Result<int>;

void print_result(bool json, const JsonValue& value, const std::string& text) {
  std::string out = json ? json_to_compact_text(value) : text;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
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

std::string format_uptime(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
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

std::string daemon_status_text(const JsonValue& status) {
  static const JsonValue empty = JsonValue::object();
  const JsonValue& s = status.is_object() ? status : empty;
  auto text = [&](const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto count = [&](const char* key) -> std::size_t {
    auto it = s.find(key);
    return it != s.end() && it->is_array() ? it->size() : 0;
  };
  auto pid = s.find("pid");
  auto up = s.find("uptime_secs");
  std::string connections;
  if (auto list = s.find("connections"); list != s.end() && list->is_array()) {
    std::vector<std::string> labels;
    for (const auto& row : *list) {
      if (!row.is_object()) continue;
      auto alias = row.find("alias");
      std::string label = alias != row.end() && alias->is_string() ? alias->get<std::string>() : "";
      if (auto conns = row.find("conns"); conns != row.end() && conns->is_number_unsigned() && conns->get<std::uint64_t>() >= 2) {
        label += fmt::format("(x{})", conns->get<std::uint64_t>());
      }
      labels.push_back(std::move(label));
    }
    connections = fmt::format("{}", fmt::join(labels, ", "));
  }
  if (connections.empty()) connections = "none";
  return fmt::format("daemon pid {} up {} ({}), secret backend {}\nconnections: {}\nsessions: {}\nforwards: {}\n",
                     json_to_compact_text(pid != s.end() ? *pid : JsonValue()),
                     format_uptime(up != s.end() && up->is_number_unsigned() ? up->get<std::uint64_t>() : 0),
                     text("version"), text("secret_backend"), connections, count("sessions"), count("forwards"));
}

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
      print_result(json, **status, daemon_status_text(**status));
    }
    co_return 0;
  }
  const auto& logs = std::get<Cmd::Logs>(command.value);
  std::string text = read_last_lines(ctx.dir.daemon_log_path(), logs.tail).value_or("");
  print_result(json, object_with("log", text), text + "\n");
  co_return 0;
}

}  // namespace pelk::cli
