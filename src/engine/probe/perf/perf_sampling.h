// Performance sampling: one remote loop that reads the host's counters at a fixed interval
// (Linux /proc, FreeBSD and DragonFly sysctl, macOS `top -l`), the samples it gives, a
// min/avg/p95/max summary per metric and the findings drawn from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/perf_records.h"
#include "engine/exec/exec_channel.h"

namespace pelk {

// 379 bytes each, with "__N__" twice and "__I__" once.
extern const std::string_view kLinuxPerfScript;
extern const std::string_view kBsdPerfScript;

inline constexpr std::uint64_t kPerfMaxSamples = 600;

// How many samples, how far apart, whether the interval had to be stretched to keep the cap,
// and how long the remote command may run.
struct PerfPlan {
  std::uint64_t count = 1;
  double interval = 0.5;  // seconds, at least 0.5
  std::optional<std::string> hint;
  std::chrono::milliseconds timeout{0};
};
PerfPlan plan_perf_sampling(std::chrono::nanoseconds duration, std::chrono::nanoseconds interval);

// The command to send for the host's kind, with the parser's step and the reported system name;
// REMOTE "perf is not supported on '{}' hosts" for other kinds.
struct PerfCommand {
  std::string text;  // before the sh -c wrapping
  std::string os;    // "linux", "darwin" or "freebsd"
  double top_step = 0;  // macOS: the whole-second step given to top
};
Result<PerfCommand> perf_command(std::string_view kind, const PerfPlan& plan);
// The samples of one run's output, by the parser of the reported system.
std::vector<PerfSample> parse_perf_output(const PerfCommand& command, std::string_view output);

// Per metric present: min, mean, nearest-rank p95 and max, each rounded to one decimal.
PerfSummary summarize_perf_series(const std::vector<PerfSample>& samples);
// CPU saturation and spikes, IO wait, steal, memory and disk rules; critical first.
std::vector<Finding> judge_perf_summary(const PerfSummary& summary);

asio::awaitable<Result<PerfResult>> run_perf_sampling(ChannelSource source, std::string host,
                                                      std::chrono::nanoseconds duration,
                                                      std::chrono::nanoseconds interval, bool series);

}  // namespace pelk
