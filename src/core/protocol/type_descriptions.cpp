#include "core/protocol/type_descriptions.h"

#include <array>

#include <fmt/format.h>

namespace pelk {

namespace {

constexpr std::array<RecordDescription, 41> kRecords{{
    {"ExecParams", 12},     {"JobStartParams", 7},  {"Envelope", 6},     {"ResponderRule", 3},
    {"OpenParams", 11},     {"WaitSpec", {}},       {"ScreenSnapshot", 9}, {"SessionInfo", 15},
    {"Endpoint", 2},        {"CopyOptions", {}},    {"Spec", 5},         {"ForwardInfo", 10},
    {"Truncated", 8},       {"Error", 3},           {"Facts", {}},       {"Record", 8},
    {"ExecResult", 13},     {"Progress", 3},        {"JobStatus", 12},   {"JobLogs", 7},
    {"WriteResult", 4},     {"EditResult", 7},      {"Entry", 6},        {"FileContent", 11},
    {"Cpu", 7},             {"Mem", 6},             {"Disk", 7},         {"DiskIo", 4},
    {"Net", 5},             {"OsInfo", 6},          {"Proc", 8},         {"Port", 3},
    {"Container", 3},       {"Finding", 3},         {"Status", 22},      {"HostTestResult", 7},
    {"Observation", 18},    {"CopyResult", 18},     {"Stat", 4},         {"PerfResult", 8},
    {"Sample", 12},
}};

}  // namespace

std::string RecordDescription::description() const { return fmt::format("struct {}", name); }

std::string RecordDescription::array_description() const {
  if (!array_members) return {};
  return fmt::format("struct {} with {} elements", name, *array_members);
}

std::span<const RecordDescription> record_descriptions() { return kRecords; }

const RecordDescription* find_record_description(std::string_view name) {
  for (const auto& r : kRecords) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string request_variant_description(std::string_view variant) {
  return fmt::format("struct variant Request::{}", variant);
}

Error bad_daemon_response_error(const DecodeError& error) {
  return error_new(ErrorCode::Internal, fmt::format("bad daemon response: {}", error.text()));
}

Error unexpected_response_error(const DecodeError& error) {
  return error_new(ErrorCode::Internal, fmt::format("unexpected response: {}", error.text()));
}

}  // namespace pelk
