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
#include "engine/probe/probe_requests.h"
#include "engine/session_requests.h"

namespace pelk {
namespace {

constexpr std::array<MethodRow, kRequestMethodCount> kMethods{{
    {"ping", "ping", true, handle_ping},
    {"shutdown", "shutdown", false, handle_shutdown_request},
    {"daemon_status", "daemon_status", true, handle_daemon_status},
    {"host_test", "host_test", false, handle_host_test},
    {"host_trust", "host_trust", false, handle_host_trust},
    {"host_disconnect", "host_disconnect", false, handle_host_disconnect},
    {"key_deploy", "key_deploy", false, handle_key_deploy},
    {"exec", "exec", false, handle_exec},
    {"exec_start", "exec_start", false, handle_exec_start},
    {"operation_status", "operation_status", false, handle_operation_status},
    {"operation_wait", "operation_wait", false, handle_operation_wait},
    {"operation_read", "operation_read", false, handle_operation_read},
    {"operation_cancel", "operation_cancel", false, handle_operation_cancel},
    {"operation_list", "operation_list", false, handle_operation_list},
    {"session_open", "session_open", false, handle_session_open},
    {"session_run", "session_run", false, handle_session_run},
    {"session_send", "session_send", false, handle_session_send},
    {"session_read", "session_read", false, handle_session_read},
    {"session_expect", "session_expect", false, handle_session_expect},
    {"session_screen", "session_screen", true, handle_session_screen},
    {"session_peek", "session_peek", true, handle_session_peek},
    {"session_resize", "session_resize", false, handle_session_resize},
    {"session_close", "session_close", false, handle_session_close},
    {"session_list", "session_list", true, handle_session_list},
    {"job_start", "job_start", false, handle_job_start},
    {"job_status", "job_status", false, handle_job_status},
    {"job_logs", "job_logs", false, handle_job_logs},
    {"job_wait", "job_wait", false, handle_job_wait},
    {"job_kill", "job_kill", false, handle_job_kill},
    {"job_rm", "job_rm", false, handle_job_rm},
    {"job_list", "job_list", false, handle_job_list},
    {"job_prune", "job_prune", false, handle_job_prune},
    {"file_read", "file_read", false, handle_file_read},
    {"file_write", "file_write", false, handle_file_write},
    {"file_edit", "file_edit", false, handle_file_edit},
    {"file_ls", "file_ls", false, handle_file_ls},
    {"file_stat", "file_stat", false, handle_file_stat},
    {"copy", "cp", false, handle_copy},
    {"status", "status", false, handle_status},
    {"perf", "perf", false, handle_perf},
    {"diag", "diag", false, handle_diag},
    {"logs", "logs", false, handle_logs},
    {"forward_add", "forward_add", false, handle_forward_add},
    {"forward_list", "forward_list", true, handle_forward_list},
    {"forward_stop", "forward_stop", false, handle_forward_stop},
}};

}  // namespace

const std::array<MethodRow, kRequestMethodCount>& method_table() { return kMethods; }

asio::awaitable<Result<JsonValue>> dispatch_request(const std::shared_ptr<Engine>& engine, Request& request,
                                                    RequestScope& scope) {
  co_return co_await kMethods[request.method_index()].handler(engine, request, scope);
}

}  // namespace pelk
