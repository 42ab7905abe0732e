/*
 * Checks that the wording of "expected ..." in decode errors is the same wherever it is kept. The
 * schemas that the readers use are compared with a central table of record descriptions, looked up
 * by name. Requests with unusable params are then sent through the request parser to see that each
 * method's error names the right shape. Finally, decode errors are passed through the two wrappers
 * that turn them into an Error with a code and a message.
 */
#include "core/protocol/type_descriptions.h"

#include "core/json/schema.h"
#include "core/protocol/error_json.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/file_records.h"
#include "core/protocol/forward_records.h"
#include "core/protocol/host_records.h"
#include "core/protocol/job_records.h"
#include "core/protocol/operation_record.h"
#include "core/protocol/perf_records.h"
#include "core/protocol/request_json.h"
#include "core/protocol/request_methods.h"
#include "core/protocol/request_schemas.h"
#include "core/protocol/result_parts.h"
#include "core/protocol/session_records.h"
#include "core/protocol/status_records.h"

namespace pelk {
namespace {

// The empty type_identity value picks the schema by type, so no R has to be built. The ASSERT
// leaves this helper before a missing row is dereferenced, but the calling test goes on with the
// next record.
template <class R>
void expect_schema_matches_table(std::string_view name) {
  const auto* row = find_record_description(name);
  ASSERT_NE(row, nullptr) << name;
  const auto& schema = json_schema_of(std::type_identity<R>{});
  EXPECT_EQ(schema.expected, row->description());
  // A row without an array form has no second text to compare, as with CopyOptions, whose array
  // description is empty.
  if (row->array_members) {
    EXPECT_EQ(schema.array_expected, row->array_description());
  }
}

TEST(TypeDescriptions, EverySchemaAgreesWithTheTable) {
  expect_schema_matches_table<ExecParams>("ExecParams");
  expect_schema_matches_table<JobStartParams>("JobStartParams");
  expect_schema_matches_table<ResponderRule>("ResponderRule");
  expect_schema_matches_table<OpenParams>("OpenParams");
  expect_schema_matches_table<WaitSpec>("WaitSpec");
  expect_schema_matches_table<Endpoint>("Endpoint");
  expect_schema_matches_table<CopyOptions>("CopyOptions");
  expect_schema_matches_table<Truncated>("Truncated");
  expect_schema_matches_table<Error>("Error");
  expect_schema_matches_table<Facts>("Facts");
  expect_schema_matches_table<OsInfo>("OsInfo");
  expect_schema_matches_table<ScreenSnapshot>("ScreenSnapshot");
  expect_schema_matches_table<SessionInfo>("SessionInfo");
  expect_schema_matches_table<Observation>("Observation");
  // The table goes by the name shown in messages, which can differ from the C++ type: ForwardSpec
  // is "Spec" here, and HostStatus is "Status", as in "expected struct Status".
  expect_schema_matches_table<ForwardSpec>("Spec");
  expect_schema_matches_table<ForwardInfo>("ForwardInfo");
  expect_schema_matches_table<OperationRecord>("Record");
  expect_schema_matches_table<ExecResult>("ExecResult");
  expect_schema_matches_table<Progress>("Progress");
  expect_schema_matches_table<JobStatus>("JobStatus");
  expect_schema_matches_table<JobLogs>("JobLogs");
  expect_schema_matches_table<WriteResult>("WriteResult");
  expect_schema_matches_table<EditResult>("EditResult");
  expect_schema_matches_table<FileEntry>("Entry");
  expect_schema_matches_table<FileContent>("FileContent");
  expect_schema_matches_table<CopyResult>("CopyResult");
  expect_schema_matches_table<Cpu>("Cpu");
  expect_schema_matches_table<Mem>("Mem");
  expect_schema_matches_table<Disk>("Disk");
  expect_schema_matches_table<DiskIo>("DiskIo");
  expect_schema_matches_table<Net>("Net");
  expect_schema_matches_table<Proc>("Proc");
  expect_schema_matches_table<Port>("Port");
  expect_schema_matches_table<Container>("Container");
  expect_schema_matches_table<Finding>("Finding");
  expect_schema_matches_table<HostStatus>("Status");
  expect_schema_matches_table<HostTestResult>("HostTestResult");
  expect_schema_matches_table<PerfStat>("Stat");
  expect_schema_matches_table<PerfResult>("PerfResult");
  expect_schema_matches_table<PerfSample>("Sample");
  // Adding or removing a row fails here, so the number has to change together with the table.
  EXPECT_EQ(record_descriptions().size(), 41u);
  EXPECT_EQ(find_record_description("Observation")->array_description(), "struct Observation with 18 elements");
  EXPECT_EQ(find_record_description("CopyOptions")->array_description(), "");
}

TEST(TypeDescriptions, EachMethodNamesWhatItsParamsMustBe) {
  for (const auto& m : request_methods()) {
    std::string expected;
    switch (m.params) {
      case MethodParams::None: expected = "unit variant Request::" + std::string(m.variant); break;
      case MethodParams::StructVariant: expected = request_variant_description(m.variant); break;
      case MethodParams::Record:
        // Any record method other than exec and session_open is taken to expect JobStartParams, so
        // a new one with its own record needs another branch here.
        expected = m.name == "exec" ? "struct ExecParams" : m.name == "session_open" ? "struct OpenParams" : "struct JobStartParams";
        break;
    }
    // The number 5 fits none of the three kinds of params, so one input makes every method state
    // what it wanted, including those that take no params.
    auto r = request_from_json_text("{\"method\":\"" + std::string(m.name) + "\",\"params\":5}");
    ASSERT_FALSE(r) << m.name;
    EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected " + expected);
  }
  EXPECT_EQ(request_from_json_text("\"x\"").error().message,
            "invalid type: string \"x\", expected " + std::string(kRequestDescription));
}

TEST(TypeDescriptions, TheClientWrapsWhatItCannotRead) {
  DecodeError line{"expected value", JsonPosition{1, 3}};
  Error e = bad_daemon_response_error(line);
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "bad daemon response: expected value at line 1 column 3");
  EXPECT_FALSE(e.hint);
  Error u = unexpected_response_error(DecodeError{"invalid type: string \"x\", expected struct Observation", std::nullopt});
  EXPECT_EQ(u.message, "unexpected response: invalid type: string \"x\", expected struct Observation");
  EXPECT_EQ(error_exit_code(u.code), 125);
}

}  // namespace
}  // namespace pelk
