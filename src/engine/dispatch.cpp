#include "engine/dispatch.h"

#include <fmt/format.h>

#include "core/json/value.h"
#include "engine/daemon/daemon_requests.h"
#include "engine/engine.h"
#include "engine/exec/exec_requests.h"
#include "engine/files/file_requests.h"
#include "engine/forward/forward_requests.h"
#include "engine/host/host_requests.h"
#include "engine/host/key_deploy.h"
#include "engine/jobs/job_requests.h"
#include "engine/probe/probe_requests.h"
#include "engine/session/session_requests.h"
#include "engine/transfer/copy_requests.h"

namespace pelk {
namespace {

constexpr MethodHome kAny = MethodHome::Anywhere;
constexpr MethodHome kDaemon = MethodHome::DaemonOnly;

// The one place a request's record is taken out of its variant: the row names the record, and its
// handler takes nothing else.
template <class Params, Handler<Params> Handle>
asio::awaitable<Result<JsonValue>> with_params(const std::shared_ptr<Engine>& engine, Request& request,
                                               RequestScope& scope) {
  return Handle(engine, std::get<Params>(request.body), scope);
}

template <class Params, Handler<Params> Handle>
constexpr MethodRow row(std::string_view name, std::string_view action, bool quiet, MethodHome home) {
  return {name, action, quiet, home, kMethodIndex<Params>, &with_params<Params, Handle>};
}

constexpr std::array<MethodRow, kRequestMethodCount> kMethods{{
    row<req::Ping, handle_ping>("ping", "ping", true, kAny),
    row<req::Shutdown, handle_shutdown_request>("shutdown", "shutdown", false, kAny),
    row<req::DaemonStatus, handle_daemon_status>("daemon_status", "daemon_status", true, kAny),
    row<req::HostTest, handle_host_test>("host_test", "host_test", false, kAny),
    row<req::HostTrust, handle_host_trust>("host_trust", "host_trust", false, kAny),
    row<req::HostDisconnect, handle_host_disconnect>("host_disconnect", "host_disconnect", false, kAny),
    row<req::KeyDeploy, handle_key_deploy>("key_deploy", "key_deploy", false, kAny),
    row<ExecParams, handle_exec>("exec", "exec", false, kAny),
    row<req::ExecStart, handle_exec_start>("exec_start", "exec_start", false, kDaemon),
    row<req::OperationStatus, handle_operation_status>("operation_status", "operation_status", false, kDaemon),
    row<req::OperationWait, handle_operation_wait>("operation_wait", "operation_wait", false, kDaemon),
    row<req::OperationRead, handle_operation_read>("operation_read", "operation_read", false, kDaemon),
    row<req::OperationCancel, handle_operation_cancel>("operation_cancel", "operation_cancel", false, kDaemon),
    row<req::OperationList, handle_operation_list>("operation_list", "operation_list", false, kDaemon),
    row<OpenParams, handle_session_open>("session_open", "session_open", false, kDaemon),
    row<req::SessionRun, handle_session_run>("session_run", "session_run", false, kDaemon),
    row<req::SessionSend, handle_session_send>("session_send", "session_send", false, kDaemon),
    row<req::SessionRead, handle_session_read>("session_read", "session_read", false, kDaemon),
    row<req::SessionExpect, handle_session_expect>("session_expect", "session_expect", false, kDaemon),
    row<req::SessionScreen, handle_session_screen>("session_screen", "session_screen", true, kDaemon),
    row<req::SessionPeek, handle_session_peek>("session_peek", "session_peek", true, kDaemon),
    row<req::SessionResize, handle_session_resize>("session_resize", "session_resize", false, kDaemon),
    row<req::SessionClose, handle_session_close>("session_close", "session_close", false, kDaemon),
    row<req::SessionList, handle_session_list>("session_list", "session_list", true, kDaemon),
    row<JobStartParams, handle_job_start>("job_start", "job_start", false, kAny),
    row<req::JobStatus, handle_job_status>("job_status", "job_status", false, kAny),
    row<req::JobLogs, handle_job_logs>("job_logs", "job_logs", false, kAny),
    row<req::JobWait, handle_job_wait>("job_wait", "job_wait", false, kAny),
    row<req::JobKill, handle_job_kill>("job_kill", "job_kill", false, kAny),
    row<req::JobRm, handle_job_rm>("job_rm", "job_rm", false, kAny),
    row<req::JobList, handle_job_list>("job_list", "job_list", false, kAny),
    row<req::JobPrune, handle_job_prune>("job_prune", "job_prune", false, kAny),
    row<req::FileRead, handle_file_read>("file_read", "file_read", false, kAny),
    row<req::FileWrite, handle_file_write>("file_write", "file_write", false, kAny),
    row<req::FileEdit, handle_file_edit>("file_edit", "file_edit", false, kAny),
    row<req::FileLs, handle_file_ls>("file_ls", "file_ls", false, kAny),
    row<req::FileStat, handle_file_stat>("file_stat", "file_stat", false, kAny),
    row<req::Copy, handle_copy>("copy", "cp", false, kAny),
    row<req::Status, handle_status>("status", "status", false, kAny),
    row<req::Perf, handle_perf>("perf", "perf", false, kAny),
    row<req::Diag, handle_diag>("diag", "diag", false, kAny),
    row<req::Logs, handle_logs>("logs", "logs", false, kAny),
    row<req::ForwardAdd, handle_forward_add>("forward_add", "forward_add", false, kDaemon),
    row<req::ForwardList, handle_forward_list>("forward_list", "forward_list", true, kDaemon),
    row<req::ForwardStop, handle_forward_stop>("forward_stop", "forward_stop", false, kDaemon),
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

// A row's record is the one the method list gives its method, so the row's one std::get always finds
// its alternative.
constexpr bool rows_take_their_methods_records() {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].params != i) return false;
  }
  return true;
}
static_assert(rows_take_their_methods_records(), "each row's params record is its method's in core/protocol/request.h");

}  // namespace

const std::array<MethodRow, kRequestMethodCount>& method_table() { return kMethods; }

asio::awaitable<Result<JsonValue>> dispatch_request(const std::shared_ptr<Engine>& engine, Request& request,
                                                    RequestScope& scope) {
  co_return co_await kMethods[request.method_index()].handler(engine, request, scope);
}

}  // namespace pelk
