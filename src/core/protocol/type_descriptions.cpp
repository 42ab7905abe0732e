/*
 * Builds the table of record names and member counts used in decoding errors, and puts such errors
 * into the client's own. Each row asks the record's schema for its count, so the first lookup
 * builds the schemas of all listed records. The table then stays unchanged for the life of the
 * program, which keeps the spans and row pointers given out valid.
 */
#include "core/protocol/type_descriptions.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json/schema.h"
#include "core/protocol/error_json.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/file_records.h"
#include "core/protocol/forward_records.h"
#include "core/protocol/host_records.h"
#include "core/protocol/job_records.h"
#include "core/protocol/operation_record.h"
#include "core/protocol/perf_records.h"
#include "core/protocol/request_schemas.h"
#include "core/protocol/result_parts.h"
#include "core/protocol/session_records.h"
#include "core/protocol/status_records.h"

namespace pelk {

namespace {

// A record's array-form text names its member count, and only an array that ends before a member that
// must be there shows it ("invalid length 1, expected struct Endpoint with 2 elements"): both come
// from the record's schema, so a record that gains a member needs no edit here.
template <class R>
RecordDescription described(std::string_view name) {
  const auto& schema = json_schema_of(std::type_identity<R>{});
  // A count is kept only if the schema has an array text and at least one member must be present.
  // If every member may be missing, a short array is no error and the count would never be shown.
  const bool named = !schema.array_expected.empty() &&
                     std::ranges::any_of(schema.fields, [](const auto& field) {
                       return field.presence == Presence::Required || field.presence == Presence::Nullable;
                     });
  if (!named) return {name, std::nullopt};
  // All members count, optional ones included: ScreenSnapshot has nine rows, one of them the
  // optional `prompt`, so its count is 9, not 8.
  return {name, schema.fields.size()};
}

const std::vector<RecordDescription>& records() {
  // The names are the ones shown in errors and can differ from the C++ type: HostStatus is listed
  // as "Status", so a search for "HostStatus" finds nothing. Rows keep only a view of the name,
  // which is why it must be a literal or otherwise outlive the table.
  static const std::vector<RecordDescription> rows{
      described<ExecParams>("ExecParams"),
      described<JobStartParams>("JobStartParams"),
      // The request line has no schema of its own; its reader takes an object only.
      {"Envelope", std::nullopt},
      described<ResponderRule>("ResponderRule"),
      described<OpenParams>("OpenParams"),
      described<WaitSpec>("WaitSpec"),
      described<ScreenSnapshot>("ScreenSnapshot"),
      described<SessionInfo>("SessionInfo"),
      described<Endpoint>("Endpoint"),
      described<CopyOptions>("CopyOptions"),
      described<ForwardSpec>("Spec"),
      described<ForwardInfo>("ForwardInfo"),
      described<Truncated>("Truncated"),
      described<Error>("Error"),
      described<Facts>("Facts"),
      described<OperationRecord>("Record"),
      described<ExecResult>("ExecResult"),
      described<Progress>("Progress"),
      described<JobStatus>("JobStatus"),
      described<JobLogs>("JobLogs"),
      described<WriteResult>("WriteResult"),
      described<EditResult>("EditResult"),
      described<FileEntry>("Entry"),
      described<FileContent>("FileContent"),
      described<Cpu>("Cpu"),
      described<Mem>("Mem"),
      described<Disk>("Disk"),
      described<DiskIo>("DiskIo"),
      described<Net>("Net"),
      described<OsInfo>("OsInfo"),
      described<Proc>("Proc"),
      described<Port>("Port"),
      described<Container>("Container"),
      described<Finding>("Finding"),
      described<HostStatus>("Status"),
      described<HostTestResult>("HostTestResult"),
      described<Observation>("Observation"),
      described<CopyResult>("CopyResult"),
      described<PerfStat>("Stat"),
      described<PerfResult>("PerfResult"),
      described<PerfSample>("Sample"),
  };
  return rows;
}

}  // namespace

std::string RecordDescription::description() const { return fmt::format("struct {}", name); }

std::string RecordDescription::array_description() const {
  // Empty text tells the caller that there is no array form to describe; it is not an error.
  if (!array_members) return {};
  return fmt::format("struct {} with {} elements", name, *array_members);
}

std::span<const RecordDescription> record_descriptions() { return records(); }

const RecordDescription* find_record_description(std::string_view name) {
  // The loop must bind by reference, since the address of the row itself is returned. Names match
  // exactly, including case, and an unknown one gives null.
  for (const auto& r : records()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string request_variant_description(std::string_view variant) {
  // The variant is not checked against any table: "Exec" gives "struct variant Request::Exec", and
  // an unknown name is formatted just the same.
  return fmt::format("struct variant Request::{}", variant);
}

Error bad_daemon_response_error(const DecodeError& error) {
  return error_new(ErrorCode::Internal, fmt::format("bad daemon response: {}", error.text()));
}

Error unexpected_response_error(const DecodeError& error) {
  // The code is the same as for an unreadable response line, so only the leading words tell the
  // two failures apart.
  return error_new(ErrorCode::Internal, fmt::format("unexpected response: {}", error.text()));
}

}  // namespace pelk
