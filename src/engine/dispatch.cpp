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
// A quiet method writes no audit line (reads that change nothing and are asked for often).
constexpr bool kQuiet = true;
constexpr bool kAudited = false;

// The one place a request's record is taken out of its variant: the row names the record, and its
// handler takes nothing else.
template <class Params, Handler<Params> Handle>
asio::awaitable<Result<JsonValue>> with_params(const std::shared_ptr<Engine>& engine, Request& request,
                                               RequestScope& scope) {
  return Handle(engine, std::get<Params>(request.body), scope);
}

// A row takes its method's wire name from the method list, by its record; the audit trail names the
// method the same way unless the row gives another action.
template <class Params, Handler<Params> Handle>
constexpr MethodRow row(bool quiet, MethodHome home, std::string_view action = {}) {
  const std::string_view name = kRequestMethodList.methods[kMethodIndex<Params>].name;
  return {name, action.empty() ? name : action, quiet, home, &with_params<Params, Handle>};
}

constexpr std::array<MethodRow, kRequestMethodCount> kMethods{{
    row<req::Ping, handle_ping>(kQuiet, kAny),
    row<req::Shutdown, handle_shutdown_request>(kAudited, kAny),
    row<req::DaemonStatus, handle_daemon_status>(kQuiet, kAny),
    row<req::HostTest, handle_host_test>(kAudited, kAny),
    row<req::HostTrust, handle_host_trust>(kAudited, kAny),
    row<req::HostDisconnect, handle_host_disconnect>(kAudited, kAny),
    row<req::KeyDeploy, handle_key_deploy>(kAudited, kAny),
    row<ExecParams, handle_exec>(kAudited, kAny),
    row<req::ExecStart, handle_exec_start>(kAudited, kDaemon),
    row<req::OperationStatus, handle_operation_status>(kAudited, kDaemon),
    row<req::OperationWait, handle_operation_wait>(kAudited, kDaemon),
    row<req::OperationRead, handle_operation_read>(kAudited, kDaemon),
    row<req::OperationCancel, handle_operation_cancel>(kAudited, kDaemon),
    row<req::OperationList, handle_operation_list>(kAudited, kDaemon),
    row<OpenParams, handle_session_open>(kAudited, kDaemon),
    row<req::SessionRun, handle_session_run>(kAudited, kDaemon),
    row<req::SessionSend, handle_session_send>(kAudited, kDaemon),
    row<req::SessionRead, handle_session_read>(kAudited, kDaemon),
    row<req::SessionExpect, handle_session_expect>(kAudited, kDaemon),
    row<req::SessionScreen, handle_session_screen>(kQuiet, kDaemon),
    row<req::SessionPeek, handle_session_peek>(kQuiet, kDaemon),
    row<req::SessionResize, handle_session_resize>(kAudited, kDaemon),
    row<req::SessionClose, handle_session_close>(kAudited, kDaemon),
    row<req::SessionList, handle_session_list>(kQuiet, kDaemon),
    row<JobStartParams, handle_job_start>(kAudited, kAny),
    row<req::JobStatus, handle_job_status>(kAudited, kAny),
    row<req::JobLogs, handle_job_logs>(kAudited, kAny),
    row<req::JobWait, handle_job_wait>(kAudited, kAny),
    row<req::JobKill, handle_job_kill>(kAudited, kAny),
    row<req::JobRm, handle_job_rm>(kAudited, kAny),
    row<req::JobList, handle_job_list>(kAudited, kAny),
    row<req::JobPrune, handle_job_prune>(kAudited, kAny),
    row<req::FileRead, handle_file_read>(kAudited, kAny),
    row<req::FileWrite, handle_file_write>(kAudited, kAny),
    row<req::FileEdit, handle_file_edit>(kAudited, kAny),
    row<req::FileLs, handle_file_ls>(kAudited, kAny),
    row<req::FileStat, handle_file_stat>(kAudited, kAny),
    row<req::Copy, handle_copy>(kAudited, kAny, "cp"),
    row<req::Status, handle_status>(kAudited, kAny),
    row<req::Perf, handle_perf>(kAudited, kAny),
    row<req::Diag, handle_diag>(kAudited, kAny),
    row<req::Logs, handle_logs>(kAudited, kAny),
    row<req::ForwardAdd, handle_forward_add>(kAudited, kDaemon),
    row<req::ForwardList, handle_forward_list>(kQuiet, kDaemon),
    row<req::ForwardStop, handle_forward_stop>(kAudited, kDaemon),
}};

// The rows stay apart from the method list because core cannot name the engine's handlers; the build
// holds them to it: a row's name comes from its record, so a row out of place or missing cannot send a
// method to another's handler, and the row's one std::get always finds its alternative. (That every
// row has a handler is a test's: a sanitized build cannot compare a function's address at compile
// time.)
constexpr bool rows_follow_the_method_list() {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].name != kRequestMethodList.methods[i].name) return false;
  }
  return true;
}
static_assert(rows_follow_the_method_list(), "one row per method, in the order of core/protocol/request.h");

}  // namespace

const std::array<MethodRow, kRequestMethodCount>& method_table() { return kMethods; }

asio::awaitable<Result<JsonValue>> dispatch_request(const std::shared_ptr<Engine>& engine, Request& request,
                                                    RequestScope& scope) {
  co_return co_await kMethods[request.method_index()].handler(engine, request, scope);
}

}  // namespace pelk
