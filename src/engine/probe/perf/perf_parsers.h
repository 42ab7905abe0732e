// The readers of the sampling commands' output: Linux and BSD print cumulative counters in
// "@@sample" blocks, so each sample comes from two consecutive readings; macOS `top` prints
// ready percentages, one block per sample. Pure and lenient: odd lines are skipped.
#pragma once

#include <string_view>
#include <vector>

#include "core/protocol/perf_records.h"

namespace pelk {

// One sample per pair of consecutive readings (none with fewer than two).
std::vector<PerfSample> parse_linux_perf_output(std::string_view text);
std::vector<PerfSample> parse_bsd_perf_output(std::string_view text);
// `top -l` logging output; `step` is the whole-second interval given to top. The first block
// (the time since boot) is dropped when there are two or more.
std::vector<PerfSample> parse_top_perf_output(std::string_view text, double step);

}  // namespace pelk
