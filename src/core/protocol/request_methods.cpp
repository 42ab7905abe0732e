#include "core/protocol/request_methods.h"

#include "core/json/read.h"

namespace pelk {

namespace {

using P = MethodParams;

constexpr std::array<RequestMethod, kRequestMethodCount> kMethods{{
    {"ping", "Ping", P::None},
    {"shutdown", "Shutdown", P::None},
    {"daemon_status", "DaemonStatus", P::None},
    {"host_test", "HostTest", P::StructVariant},
    {"host_trust", "HostTrust", P::StructVariant},
    {"host_disconnect", "HostDisconnect", P::StructVariant},
    {"key_deploy", "KeyDeploy", P::StructVariant},
    {"exec", "Exec", P::Record},
    {"exec_start", "ExecStart", P::StructVariant},
    {"operation_status", "OperationStatus", P::StructVariant},
    {"operation_wait", "OperationWait", P::StructVariant},
    {"operation_read", "OperationRead", P::StructVariant},
    {"operation_cancel", "OperationCancel", P::StructVariant},
    {"operation_list", "OperationList", P::None},
    {"session_open", "SessionOpen", P::Record},
    {"session_run", "SessionRun", P::StructVariant},
    {"session_send", "SessionSend", P::StructVariant},
    {"session_read", "SessionRead", P::StructVariant},
    {"session_expect", "SessionExpect", P::StructVariant},
    {"session_screen", "SessionScreen", P::StructVariant},
    {"session_peek", "SessionPeek", P::StructVariant},
    {"session_resize", "SessionResize", P::StructVariant},
    {"session_close", "SessionClose", P::StructVariant},
    {"session_list", "SessionList", P::None},
    {"job_start", "JobStart", P::Record},
    {"job_status", "JobStatus", P::StructVariant},
    {"job_logs", "JobLogs", P::StructVariant},
    {"job_wait", "JobWait", P::StructVariant},
    {"job_kill", "JobKill", P::StructVariant},
    {"job_rm", "JobRm", P::StructVariant},
    {"job_list", "JobList", P::StructVariant},
    {"job_prune", "JobPrune", P::StructVariant},
    {"file_read", "FileRead", P::StructVariant},
    {"file_write", "FileWrite", P::StructVariant},
    {"file_edit", "FileEdit", P::StructVariant},
    {"file_ls", "FileLs", P::StructVariant},
    {"file_stat", "FileStat", P::StructVariant},
    {"copy", "Copy", P::StructVariant},
    {"status", "Status", P::StructVariant},
    {"perf", "Perf", P::StructVariant},
    {"diag", "Diag", P::StructVariant},
    {"logs", "Logs", P::StructVariant},
    {"forward_add", "ForwardAdd", P::StructVariant},
    {"forward_list", "ForwardList", P::None},
    {"forward_stop", "ForwardStop", P::StructVariant},
}};

constexpr auto kNames = [] {
  std::array<std::string_view, kRequestMethodCount> names{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

}  // namespace

const std::array<RequestMethod, kRequestMethodCount>& request_methods() { return kMethods; }

std::span<const std::string_view> request_method_names() { return kNames; }

std::optional<std::size_t> request_method_index(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string unknown_request_method(std::string_view name) { return json_unknown_variant(name, kNames); }

std::string_view Request::method_name() const { return kNames[body.index()]; }

}  // namespace pelk
