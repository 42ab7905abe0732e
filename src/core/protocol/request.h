// The request of the local channel: one method with its parameters. The method list below is the one
// place a method is declared: its params record, its name on the wire, its variant's name in decode
// errors and how its params travel. A method's index is its row's, which the request's variant follows;
// the engine dispatches on it (engine/dispatch.cpp, held to this list by the build).
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/protocol/method_list.h"
#include "core/protocol/request_params.h"

namespace pelk {

inline constexpr auto kRequestMethodList = method_list(
    method_of<req::Ping>("ping", "Ping", MethodParams::None),
    method_of<req::Shutdown>("shutdown", "Shutdown", MethodParams::None),
    method_of<req::DaemonStatus>("daemon_status", "DaemonStatus", MethodParams::None),
    method_of<req::HostTest>("host_test", "HostTest", MethodParams::StructVariant),
    method_of<req::HostTrust>("host_trust", "HostTrust", MethodParams::StructVariant),
    method_of<req::HostDisconnect>("host_disconnect", "HostDisconnect", MethodParams::StructVariant),
    method_of<req::KeyDeploy>("key_deploy", "KeyDeploy", MethodParams::StructVariant),
    method_of<ExecParams>("exec", "Exec", MethodParams::Record),
    method_of<req::ExecStart>("exec_start", "ExecStart", MethodParams::StructVariant),
    method_of<req::OperationStatus>("operation_status", "OperationStatus", MethodParams::StructVariant),
    method_of<req::OperationWait>("operation_wait", "OperationWait", MethodParams::StructVariant),
    method_of<req::OperationRead>("operation_read", "OperationRead", MethodParams::StructVariant),
    method_of<req::OperationCancel>("operation_cancel", "OperationCancel", MethodParams::StructVariant),
    method_of<req::OperationList>("operation_list", "OperationList", MethodParams::None),
    method_of<OpenParams>("session_open", "SessionOpen", MethodParams::Record),
    method_of<req::SessionRun>("session_run", "SessionRun", MethodParams::StructVariant),
    method_of<req::SessionSend>("session_send", "SessionSend", MethodParams::StructVariant),
    method_of<req::SessionRead>("session_read", "SessionRead", MethodParams::StructVariant),
    method_of<req::SessionExpect>("session_expect", "SessionExpect", MethodParams::StructVariant),
    method_of<req::SessionScreen>("session_screen", "SessionScreen", MethodParams::StructVariant),
    method_of<req::SessionPeek>("session_peek", "SessionPeek", MethodParams::StructVariant),
    method_of<req::SessionResize>("session_resize", "SessionResize", MethodParams::StructVariant),
    method_of<req::SessionClose>("session_close", "SessionClose", MethodParams::StructVariant),
    method_of<req::SessionList>("session_list", "SessionList", MethodParams::None),
    method_of<JobStartParams>("job_start", "JobStart", MethodParams::Record),
    method_of<req::JobStatus>("job_status", "JobStatus", MethodParams::StructVariant),
    method_of<req::JobLogs>("job_logs", "JobLogs", MethodParams::StructVariant),
    method_of<req::JobWait>("job_wait", "JobWait", MethodParams::StructVariant),
    method_of<req::JobKill>("job_kill", "JobKill", MethodParams::StructVariant),
    method_of<req::JobRm>("job_rm", "JobRm", MethodParams::StructVariant),
    method_of<req::JobList>("job_list", "JobList", MethodParams::StructVariant),
    method_of<req::JobPrune>("job_prune", "JobPrune", MethodParams::StructVariant),
    method_of<req::FileRead>("file_read", "FileRead", MethodParams::StructVariant),
    method_of<req::FileWrite>("file_write", "FileWrite", MethodParams::StructVariant),
    method_of<req::FileEdit>("file_edit", "FileEdit", MethodParams::StructVariant),
    method_of<req::FileLs>("file_ls", "FileLs", MethodParams::StructVariant),
    method_of<req::FileStat>("file_stat", "FileStat", MethodParams::StructVariant),
    method_of<req::Copy>("copy", "Copy", MethodParams::StructVariant),
    method_of<req::Status>("status", "Status", MethodParams::StructVariant),
    method_of<req::Perf>("perf", "Perf", MethodParams::StructVariant),
    method_of<req::Diag>("diag", "Diag", MethodParams::StructVariant),
    method_of<req::Logs>("logs", "Logs", MethodParams::StructVariant),
    method_of<req::ForwardAdd>("forward_add", "ForwardAdd", MethodParams::StructVariant),
    method_of<req::ForwardList>("forward_list", "ForwardList", MethodParams::None),
    method_of<req::ForwardStop>("forward_stop", "ForwardStop", MethodParams::StructVariant));

// The params records in method-index order.
using RequestBody = std::remove_const_t<decltype(kRequestMethodList)>::Body;

inline constexpr std::size_t kRequestMethodCount = std::variant_size_v<RequestBody>;

// The method index of the method whose params record is Params.
template <class Params>
inline constexpr std::size_t kMethodIndex = std::remove_const_t<decltype(kRequestMethodList)>::index_of<Params>();

struct Request {
  RequestBody body;

  std::size_t method_index() const { return body.index(); }
  // The snake_case method name, such as "host_test".
  std::string_view method_name() const;

  bool operator==(const Request&) const = default;
};

}  // namespace pelk
