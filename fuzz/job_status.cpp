// What a remote job's status script answers (a hostile or broken server), and the job record
// file kept in the data folder.
#include <cstdint>
#include <string_view>

#include "engine/jobs/job_record.h"
#include "engine/jobs/job_status.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t road = input.byte();
  const std::string_view text = input.rest();
  if (road & 1) {
    auto record = pelk::parse_job_record(text);
    if (record) {
      auto again = pelk::parse_job_record(pelk::job_record_text(*record));
      if (!again) __builtin_trap();
    }
    return 0;
  }
  pelk::JobRecord record;
  record.id = "j1";
  record.host = "h";
  record.command = "true";
  const auto status = pelk::parse_job_status(record, text, road >> 1);
  (void)pelk::run_state_name(status.state);
  return 0;
}
