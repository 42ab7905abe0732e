/*
 * Fills a HostCommandContext with callbacks and hands it to run_host_command, so the command code
 * reaches the console and the daemon through that context. Two callbacks carry requests to the
 * daemon: connect_or_start goes through client_connect_or_start, and request_running goes through
 * ask_running_daemon, which fails when no daemon is running. Both share one ClientContext made
 * from the command's own context. The trust setting is read once, before the command runs.
 */
#include "cli/host_command.h"

#include <unistd.h>

#include <cerrno>

#include "cli/async_arm.h"
#include "cli/commands/cli.h"
#include "cli/commands/host.h"
#include "cli/hidden_input.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/text/utf8.h"
#include "engine/daemon/client.h"
#include "platform/fs.h"
#include "platform/hidden_console.h"

namespace pelk::cli {
namespace {

asio::awaitable<Result<JsonValue>> ask_running_daemon(ClientContext& client, const Request& request) {
  auto answer = co_await client_request(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer has two layers: a failed request was returned above, while a successful but empty
  // one means there was no daemon to ask.
  if (!*answer) {
    co_return fail(ErrorCode::Daemon, "no daemon running",
                   "connections are pooled only by a running daemon; nothing to drop");
  }
  co_return std::move(**answer);
}

// One line of standard input, read byte by byte so nothing after it is taken from the caller.
Result<std::string> read_answer_line() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorCode::Io, system_error_text(errno));
    }
    // End of input ends the line just as LF does, so an empty line and no input at all both give
    // an empty string. A CR before the LF stays in the answer.
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

bool trust_allowed_by_env() {
  // The text is not interpreted beyond being valid UTF-8: a value of "0" allows trust just as "1"
  // does.
  auto value = process_env()("PELK_ALLOW_TRUST");
  return value && utf8::is_valid(*value);
}

}  // namespace

Result<int> run_host_arm(HostCmd& cmd, CommandContext& ctx) {
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  HostCommandContext host;
  host.data_dir = ctx.dir;
  host.json = ctx.json;
  // The two request callbacks hold `client` by reference, so it has to outlive every call made
  // through `host`.
  host.connect_or_start = [&client](const Request& request) {
    return run_async_request(client_connect_or_start(client, request));
  };
  host.request_running = [&client](const Request& request) {
    return run_async_request(ask_running_daemon(client, request));
  };
  host.read_hidden_input = [](std::string_view prompt, bool from_stdin, std::string_view stdin_option) {
    return read_hidden_input(prompt, from_stdin, stdin_option);
  };
  host.write_stdout = [](std::string_view text) { write_stdout(text); };
  host.write_stderr = [](std::string_view text) { write_stderr(text); };
  host.json_ascii_escape = [](std::string json) { return json_ascii_escape(json); };
  host.allow_trust = trust_allowed_by_env();
  host.stdin_is_terminal = stdin_is_terminal;
  host.stderr_is_terminal = stderr_is_terminal;
  host.read_answer_line = read_answer_line;
  host.confirm_dialog = confirm_host_key_dialog;
  return run_host_command(cmd, host);
}

}  // namespace pelk::cli
