// The probes' readers of what a server's scripts print: host facts (`host test`), status reports
// of Linux and BSD hosts, performance samples.
#include <cstdint>
#include <string_view>

#include "engine/host/host_test_run.h"
#include "engine/probe/bsd/bsd_status.h"
#include "engine/probe/linux/linux_status.h"
#include "engine/probe/perf/perf_parsers.h"
#include "engine/probe/status_sections.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t road = input.byte();
  const std::string_view text = input.rest();
  switch (road % 6) {
    case 0: (void)pelk::parse_host_facts(text); break;
    case 1: (void)pelk::parse_linux_status(pelk::split_status_sections(text), "linux"); break;
    case 2: {
      const std::string_view kind = (road >> 3) & 1 ? "darwin" : "freebsd";
      (void)pelk::parse_bsd_status(pelk::split_status_sections(text), kind);
      break;
    }
    case 3: (void)pelk::parse_linux_perf_output(text); break;
    case 4: (void)pelk::parse_bsd_perf_output(text); break;
    default: (void)pelk::parse_top_perf_output(text, 1.0 + (road >> 3)); break;
  }
  return 0;
}
