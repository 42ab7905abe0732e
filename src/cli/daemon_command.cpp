/*
 * Carries out the daemon subcommands by sending requests through the client and printing each
 * answer as JSON or text. run_daemon_command picks the arm from the command's row. Stop and
 * restart share one path: ensure_daemon_can_stop judges the running daemon's status, then
 * stop_daemon sends the shutdown and waits for the process to exit. Restart goes on to a
 * connect-or-start ping, so its order of refusal check, stop, wait and ping has to stay. Status
 * and stop use the plain request, which gives an empty optional when no daemon runs, while start
 * and restart use the call that may launch one.
 */
#include "cli/daemon_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "cli/render/value_printers.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "engine/daemon/round_trip.h"
#include "engine/daemon/serve.h"
#include "engine/daemon_log.h"
#include "update/periodic_task.h"

namespace pelk::cli {
namespace {

using Out = Result<int>;

// The caller builds both forms beforehand and `json` picks one, so an arm that calls this once
// prints one answer in one format.
void print_result(bool json, const JsonValue& value, const std::string& text) {
  if (json) print_json_value(value);
  else print_text(text);
}

// Wraps a value as the one member of a new object: "stopped" and true give {"stopped":true}.
JsonValue object_with(const char* key, JsonValue value) {
  JsonValue out = JsonValue::object();
  out[key] = std::move(value);
  return out;
}

// A member that is an integer above 0, or 0.
std::uint64_t positive_count(const JsonValue& status, const char* key) {
  // A status without the member counts as 0, so a missing count does not hold up a stop.
  return json_count_member(status, key).value_or(0);
}

// An entry with id "s1", host "web" and no name becomes "s1@web"; one with none of the three
// becomes "?@?", so an incomplete entry still shows up in a refusal.
std::string open_entry_label(const JsonValue& entry) {
  auto label = json_text_member(entry, "name");
  if (!label) label = json_text_member(entry, "id");
  return fmt::format("{}@{}", label.value_or("?"), json_text_member(entry, "host").value_or("?"));
}

// Keeps the order of the status list. A missing member, or one that is not an array, gives no
// labels, which check_daemon_stop_allowed takes as nothing open.
std::vector<std::string> labels_of(const JsonValue& status, const char* list, bool skip_persistent) {
  std::vector<std::string> labels;
  const JsonValue* entries = json_member(status, list);
  if (!entries || !entries->is_array()) return labels;
  for (const JsonValue& entry : *entries) {
    const JsonValue* persistent = json_member(entry, "persistent");
    // The type is tested before the value is read, so an entry is skipped only for a boolean true;
    // a missing `persistent`, or one of another type, leaves the entry listed.
    if (skip_persistent && persistent && persistent->is_boolean() && persistent->get<bool>()) continue;
    labels.push_back(open_entry_label(entry));
  }
  return labels;
}

// Used at two levels in the refusal text: ", " between the labels of one kind and "; " between the
// kinds.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

std::string pid_text(const JsonValue& ping) {
  // Only an object is searched. A reply that is not an object, or has no "pid", ends up as the
  // text of a default JsonValue, so a message can still be printed.
  auto pid = ping.is_object() ? ping.find("pid") : ping.end();
  return json_to_compact_text(ping.is_object() && pid != ping.end() ? *pid : JsonValue());
}

// A forced stop cuts off what still runs once the daemon's wait for it is up; an unforced one lets
// it finish first.
asio::awaitable<Out> stop_daemon(ClientContext& ctx, bool json, bool restarting, bool force) {
  // The daemon itself is told about `force`, because it decides whether running requests are cut
  // off or finish first.
  const Request shutdown{req::Shutdown{.force = force}};
  auto stopped = co_await client_request(ctx, shutdown);
  // Both the error code and the start of the message must match before the second attempt, so a
  // timeout or any other failure is not answered with another shutdown request. There is one retry
  // at most.
  if (force && !stopped && stopped.error().code == ErrorCode::Usage &&
      stopped.error().message.starts_with("bad request: ")) {
    // A daemon of an earlier build knows only the plain shutdown (and cuts off after its wait).
    const Request plain{req::Shutdown{}};
    stopped = co_await client_request(ctx, plain);
  }
  // Reports the error of whichever request came last, the first one or the plain retry.
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  // Two layers are unwrapped here: the Result was checked above, and the optional inside is empty
  // when no daemon answered, in which case there is no exit to wait for. A restart depends on this
  // wait, since its next ping must not reach the daemon that is going away.
  if (*stopped && !co_await wait_for_daemon_exit(ctx.dir, ctx.options.exit_wait)) {
    co_return fail(ErrorCode::Timeout,
                   restarting ? "daemon did not stop within 5s; restart was not completed" : "daemon did not stop within 5s");
  }
  // A restart stays silent at this point because daemon_restart prints the final answer; printing
  // here as well would put two JSON values on the output.
  if (!restarting) {
    // An empty answer is a success too: it prints "stopped": false and still exits with 0.
    bool was = stopped->has_value();
    print_result(json, object_with("stopped", was), was ? "daemon stopped" : "daemon was not running");
  }
  co_return 0;
}

// Starting (or restarting) the daemon means nothing when the engine runs in this process: the
// answer would be this client's own pid, about to exit.
Error needs_the_daemon(std::string_view verb) {
  return error_usage(fmt::format("'daemon {}' needs the daemon; drop --no-daemon", verb));
}

}  // namespace

// Persistent sessions are left out, so a daemon whose only open sessions are persistent can be
// stopped without --force.
std::vector<std::string> open_session_labels(const JsonValue& status) { return labels_of(status, "sessions", true); }

// A forward is listed whatever its `persistent` member says.
std::vector<std::string> open_forward_labels(const JsonValue& status) { return labels_of(status, "forwards", false); }

// The order of the tests is the policy: operations first, then the way out for `force`, then
// requests, then sessions and forwards. The first test that fails decides the message, so a
// refusal over requests does not mention open sessions.
Result<void> check_daemon_stop_allowed(std::string_view verb, bool force, const JsonValue& status) {
  if (positive_count(status, "active_operations") > 0) {
    return fail(ErrorCode::Busy, "active operations must complete or be cancelled before stopping the daemon",
                "use `pelk operation list`, then wait or cancel by id");
  }
  // This has to stay below the operations test; above it, --force would also stop a daemon with
  // active operations.
  if (force) return {};
  if (std::uint64_t requests = positive_count(status, "requests_in_flight"); requests > 0) {
    return fail(ErrorCode::Busy,
                fmt::format("{} request(s) from other clients are still running (foreground exec, waits)", requests),
                fmt::format("retry when they finish; `pelk daemon {} --force` cuts them off after a 10s grace period",
                            verb));
  }
  // Sessions and forwards are gathered before refusing, so one message names both, for example
  // "sessions: build@web, s2@db; forwards: f1@web".
  std::vector<std::string> parts;
  if (auto sessions = open_session_labels(status); !sessions.empty()) {
    parts.push_back("sessions: " + joined(sessions, ", "));
  }
  if (auto forwards = open_forward_labels(status); !forwards.empty()) {
    parts.push_back("forwards: " + joined(forwards, ", "));
  }
  if (parts.empty()) return {};
  return fail(ErrorCode::Busy,
              fmt::format("daemon {} would close open {} (possibly other agents')", verb, joined(parts, "; ")),
              fmt::format("to re-test a host use `pelk host test H` (always a new connection); to drop one host's "
                          "connection `pelk host disconnect H`; only if the user agrees: `pelk daemon {} --force`",
                          verb));
}

// Must be awaited before the shutdown is sent, as stop_daemon makes no such check of its own.
asio::awaitable<Result<void>> ensure_daemon_can_stop(ClientContext& ctx, std::string_view verb, bool force) {
  const Request status_request{req::DaemonStatus{}};
  auto status = co_await client_request(ctx, status_request);
  // The first test is for a failed request and the second for no daemon; past this line both
  // layers hold a value, which the double dereference below relies on.
  if (!status || !*status) co_return Result<void>{};
  co_return check_daemon_stop_allowed(verb, force, **status);
}

// Stays in daemon_serve until serving ends and prints nothing itself, so the JSON switch has no
// name here.
asio::awaitable<Result<int>> daemon_run(const DaemonCmd::Run&, ClientContext& ctx, bool) {
  // The daemon keeps its program up to date while it serves; the task stops with it.
  auto updates = update::start_background_update_task(ctx.dir);
  auto served = co_await daemon_serve(ctx.dir);
  // Set before the result is looked at, so the update task is told to stop after a failed serve as
  // well. The pointer is tested because the start call may give none.
  if (updates) updates->stop = true;
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return 0;
}

// A daemon that already runs simply answers the ping, so a repeated start succeeds and shows that
// daemon's pid.
asio::awaitable<Result<int>> daemon_start(const DaemonCmd::Start&, ClientContext& ctx, bool json) {
  if (ctx.no_daemon) co_return fail(needs_the_daemon("start"));
  const Request ping{req::Ping{}};
  auto pong = co_await client_connect_or_start(ctx, ping);
  if (!pong) co_return std::unexpected(std::move(pong.error()));
  print_result(json, *pong, fmt::format("daemon running (pid {})", pid_text(*pong)));
  co_return 0;
}

// `force` is used twice: it skips the request, session and forward checks here, and then goes to
// the daemon with the shutdown.
asio::awaitable<Result<int>> daemon_stop(const DaemonCmd::Stop& stop, ClientContext& ctx, bool json) {
  auto allowed = co_await ensure_daemon_can_stop(ctx, "stop", stop.force);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return co_await stop_daemon(ctx, json, false, stop.force);
}

// Refuses --no-daemon before anything else, so such a call leaves a running daemon alone.
asio::awaitable<Result<int>> daemon_restart(const DaemonCmd::Restart& restart, ClientContext& ctx, bool json) {
  if (ctx.no_daemon) co_return fail(needs_the_daemon("restart"));
  auto allowed = co_await ensure_daemon_can_stop(ctx, "restart", restart.force);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // An error, including a timed-out wait, ends the restart before a new daemon is asked for. The 0
  // of a success is dropped, and a restart with no daemon running goes on and acts as a start.
  if (auto stopped = co_await stop_daemon(ctx, json, true, restart.force); !stopped) co_return stopped;
  const Request ping{req::Ping{}};
  auto pong = co_await client_connect_or_start(ctx, ping);
  if (!pong) co_return std::unexpected(std::move(pong.error()));
  print_result(json, *pong, fmt::format("daemon restarted (pid {})", pid_text(*pong)));
  co_return 0;
}

// Asking does not launch a daemon, and finding none is an ordinary answer with exit code 0.
asio::awaitable<Result<int>> daemon_status(const DaemonCmd::Status&, ClientContext& ctx, bool json) {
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

// Reads the log from the data folder without contacting the daemon, so it also works after the
// daemon has ended.
asio::awaitable<Result<int>> daemon_logs(const DaemonCmd::Logs& logs, ClientContext& ctx, bool json) {
  // A log that cannot be read is treated like an empty one: JSON gives an empty "log" member, text
  // prints nothing, and the exit code is 0 in both cases.
  std::string text = read_last_lines(ctx.dir.daemon_log_path(), logs.tail).value_or("");
  if (json) {
    print_json_or_text_session(json, object_with("log", text), text);
  } else if (!text.empty()) {
    // The lines keep their own line ends: nothing is added, and an empty log prints nothing.
    print_text(text.ends_with('\n') ? text : text + '\n');
  }
  co_return 0;
}

asio::awaitable<Result<int>> run_daemon_command(const DaemonCmd& command, ClientContext& ctx, bool json) {
  // The arm takes `command` and `ctx` by reference and may suspend, so the caller must keep both
  // alive until this coroutine has finished.
  auto running = row_of(kDaemonRows, command).arm(command, ctx, json);
  // An awaitable can be moved but not copied, and awaiting it consumes it, hence the move.
  co_return co_await std::move(running);
}

}  // namespace pelk::cli
