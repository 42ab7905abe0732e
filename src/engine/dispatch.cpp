#include "engine/dispatch.h"

#include <fmt/format.h>

#include "core/json/value.h"
#include "engine/copy_requests.h"
#include "engine/daemon_requests.h"
#include "engine/engine.h"
#include "engine/exec_requests.h"
#include "engine/file_requests.h"
#include "engine/forward_requests.h"
#include "engine/host_requests.h"
#include "engine/job_requests.h"
#include "engine/key_deploy.h"
#include "engine/probe_requests.h"
#include "engine/session_requests.h"

namespace pelk {
namespace {

constexpr MethodHome kAny = MethodHome::Anywhere;
constexpr MethodHome kDaemon = MethodHome::DaemonOnly;

constexpr std::array<MethodRow, kRequestMethodCount> kMethods{{
    {"ping", "ping", true, kAny, handle_ping},
    {"shutdown", "shutdown", false, kAny, handle_shutdown_request},
    {"daemon_status", "daemon_status", true, kAny, handle_daemon_status},
    {"host_test", "host_test", false, kAny, handle_host_test},
    {"host_trust", "host_trust", false, kAny, handle_host_trust},
    {"host_disconnect", "host_disconnect", false, kAny, handle_host_disconnect},
    {"key_deploy", "key_deploy", false, kAny, handle_key_deploy},
    {"exec", "exec", false, kAny, handle_exec},
    {"exec_start", "exec_start", false, kDaemon, handle_exec_start},
    {"operation_status", "operation_status", false, kDaemon, handle_operation_status},
    {"operation_wait", "operation_wait", false, kDaemon, handle_operation_wait},
    {"operation_read", "operation_read", false, kDaemon, handle_operation_read},
    {"operation_cancel", "operation_cancel", false, kDaemon, handle_operation_cancel},
    {"operation_list", "operation_list", false, kDaemon, handle_operation_list},
    {"session_open", "session_open", false, kDaemon, handle_session_open},
    {"session_run", "session_run", false, kDaemon, handle_session_run},
    {"session_send", "session_send", false, kDaemon, handle_session_send},
    {"session_read", "session_read", false, kDaemon, handle_session_read},
    {"session_expect", "session_expect", false, kDaemon, handle_session_expect},
    {"session_screen", "session_screen", true, kDaemon, handle_session_screen},
    {"session_peek", "session_peek", true, kDaemon, handle_session_peek},
    {"session_resize", "session_resize", false, kDaemon, handle_session_resize},
    {"session_close", "session_close", false, kDaemon, handle_session_close},
    {"session_list", "session_list", true, kDaemon, handle_session_list},
    {"job_start", "job_start", false, kAny, handle_job_start},
    {"job_status", "job_status", false, kAny, handle_job_status},
    {"job_logs", "job_logs", false, kAny, handle_job_logs},
    {"job_wait", "job_wait", false, kAny, handle_job_wait},
    {"job_kill", "job_kill", false, kAny, handle_job_kill},
    {"job_rm", "job_rm", false, kAny, handle_job_rm},
    {"job_list", "job_list", false, kAny, handle_job_list},
    {"job_prune", "job_prune", false, kAny, handle_job_prune},
    {"file_read", "file_read", false, kAny, handle_file_read},
    {"file_write", "file_write", false, kAny, handle_file_write},
    {"file_edit", "file_edit", false, kAny, handle_file_edit},
    {"file_ls", "file_ls", false, kAny, handle_file_ls},
    {"file_stat", "file_stat", false, kAny, handle_file_stat},
    {"copy", "cp", false, kAny, handle_copy},
    {"status", "status", false, kAny, handle_status},
    {"perf", "perf", false, kAny, handle_perf},
    {"diag", "diag", false, kAny, handle_diag},
    {"logs", "logs", false, kAny, handle_logs},
    {"forward_add", "forward_add", false, kDaemon, handle_forward_add},
    {"forward_list", "forward_list", true, kDaemon, handle_forward_list},
    {"forward_stop", "forward_stop", false, kDaemon, handle_forward_stop},
}};

// The rows stay apart from the method list because core cannot name the engine's handlers; the build
// holds them to it, so a row out of place or missing cannot send a method to another's handler. (That
// every row has a handler is a test's: a sanitized build cannot compare a function's address at
// compile time.)
constexpr bool rows_follow_the_method_list() {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].name != kRequestMethodList.methods[i].name) return false;
  }
  return true;
}
static_assert(rows_follow_the_method_list(), "one row per method, named and ordered as in core/protocol/request.h");

}  // namespace

const std::array<MethodRow, kRequestMethodCount>& method_table() { return kMethods; }

asio::awaitable<Result<JsonValue>> dispatch_request(const std::shared_ptr<Engine>& engine, Request& request,
                                                    RequestScope& scope) {
  co_return co_await kMethods[request.method_index()].handler(engine, request, scope);
}

}  // namespace pelk
