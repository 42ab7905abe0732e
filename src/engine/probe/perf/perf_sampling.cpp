/*
 * Carries out one sampling session on a remote host, from the requested duration and interval to a
 * judged result. The request becomes a plan, the plan and the kind of host become a command, and
 * the command's output is parsed into samples that are reduced to a summary and checked against
 * thresholds. run_perf_sampling drives these steps in that order and stops at the first error. The
 * steps share no state and pass everything on as values, so each can be called by itself.
 */
#include "engine/probe/perf/perf_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "core/text/number_text.h"
#include "core/text/utf8.h"
#include "engine/probe/findings.h"
#include "engine/probe/perf/perf_parsers.h"
#include "engine/probe/probe_runner.h"
#include "engine/probe/probe_text.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

double seconds_of(std::chrono::nanoseconds span) {
  // Whole seconds and remainder are converted apart, because a large nanosecond count does not fit
  // a double exactly.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
  return static_cast<double>(secs.count()) + static_cast<double>((span - secs).count()) / 1e9;
}

std::uint64_t round_to_count(double r) {
  const double rounded = std::round(r);
  // The negated test sends NaN to 0 along with zero and negative values.
  if (!(rounded > 0)) return 0;
  // This is 2^64, the first double past the range of the result type; casting it or anything
  // larger would be undefined.
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(rounded);
}

std::string fill_placeholders(std::string_view script, const std::string& n, const std::string& i) {
  std::string out(script);
  auto replace_all = [&out](std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement is never scanned again.
    for (std::size_t pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + to.size())) {
      out.replace(pos, from.size(), to);
    }
  };
  replace_all("__N__", n);
  replace_all("__I__", i);
  return out;
}

using Metric = std::optional<double> PerfSample::*;
struct MetricRow {
  std::string_view name;
  Metric field;
};
// The names are the summary's keys and also what judge_perf_summary looks up: renaming one here
// silences its rule, and a metric left out never reaches the summary.
constexpr MetricRow kMetrics[] = {
    {"cpu_pct", &PerfSample::cpu_pct},
    {"iowait_pct", &PerfSample::iowait_pct},
    {"steal_pct", &PerfSample::steal_pct},
    {"mem_used_pct", &PerfSample::mem_used_pct},
    {"swap_used_mb", &PerfSample::swap_used_mb},
    {"load1", &PerfSample::load1},
    {"net_rx_kbs", &PerfSample::net_rx_kbs},
    {"net_tx_kbs", &PerfSample::net_tx_kbs},
    {"disk_read_kbs", &PerfSample::disk_read_kbs},
    {"disk_write_kbs", &PerfSample::disk_write_kbs},
    {"disk_util_max_pct", &PerfSample::disk_util_max_pct},
};

}  // namespace

PerfPlan plan_perf_sampling(std::chrono::nanoseconds duration, std::chrono::nanoseconds interval) {
  PerfPlan plan;
  // The interval is at least half a second and the duration at least one interval, so the ratio
  // below is never under 1.
  const double q = std::max(seconds_of(interval), 0.5);
  const double d = std::max(seconds_of(duration), q);
  double r = d / q;
  double i = q;
  if (r > static_cast<double>(kPerfMaxSamples)) {
    // Rounded up to a tenth so the count stays within the cap: 1000 s at 1 s would be 1000
    // samples; 1000 / 600 becomes 1.7 s, which gives 588.
    i = std::ceil(d / static_cast<double>(kPerfMaxSamples) * 10.0) / 10.0;
    r = d / i;
  }
  plan.count = std::clamp<std::uint64_t>(round_to_count(r), 1, kPerfMaxSamples);
  plan.interval = i;
  // The small margin keeps floating-point noise from counting as a stretched interval.
  if (i > q + 1e-9) {
    plan.hint = fmt::format("sampled every {}s to keep {} samples over the full duration", plain_number_text(i),
                            kPerfMaxSamples);
  }
  // The extra minute leaves room for the readings themselves on top of the waiting: 588 samples at
  // 1.7 s give 1059.6 s.
  const double timeout_secs = static_cast<double>(plan.count) * i + 60.0;
  plan.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_secs * 1000.0)));
  return plan;
}

Result<PerfCommand> perf_command(std::string_view kind, const PerfPlan& plan) {
  const std::string n = std::to_string(plan.count);
  // For the commands that are given whole seconds; rounding up turns 0.5 into 1 and never into 0.
  const auto whole_interval = static_cast<std::uint64_t>(std::ceil(plan.interval));
  if (kind == "linux") {
    return PerfCommand{fill_placeholders(kLinuxPerfScript, n, plain_number_text(plan.interval)), "linux", 0};
  }
  if (kind == "darwin") {
    // One block more than planned, because parse_top_perf_output drops the first. The step goes
    // along since the parser derives the sample times from it.
    return PerfCommand{fmt::format("top -l {} -s {} -n 0 2>/dev/null", plan.count + 1, whole_interval), "darwin",
                       static_cast<double>(whole_interval)};
  }
  if (kind == "freebsd" || kind == "dragonfly") {
    // Both systems share the script and are reported as "freebsd".
    return PerfCommand{fill_placeholders(kBsdPerfScript, n, std::to_string(whole_interval)), "freebsd", 0};
  }
  return fail(ErrorCode::Remote, fmt::format("perf is not supported on '{}' hosts", kind),
              "use `pelk status` for a snapshot, or `pelk exec HOST -- vmstat 2 10`");
}

std::vector<PerfSample> parse_perf_output(const PerfCommand& command, std::string_view output) {
  if (command.os == "linux") return parse_linux_perf_output(output);
  if (command.os == "darwin") return parse_top_perf_output(output, command.top_step);
  // Reached for "freebsd", the one other name perf_command gives out.
  return parse_bsd_perf_output(output);
}

PerfSummary summarize_perf_series(const std::vector<PerfSample>& samples) {
  PerfSummary summary;
  for (const MetricRow& metric : kMetrics) {
    std::vector<double> values;
    for (const PerfSample& s : samples) {
      // Unset values are skipped, so the mean covers only the samples that have the metric.
      if (const auto& v = s.*(metric.field)) values.push_back(*v);
    }
    // A metric without values gets no entry at all, and the rules then pass over it.
    if (values.empty()) continue;
    std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
    const double sum = std::accumulate(values.begin(), values.end(), 0.0);
    const std::size_t count = values.size();
    // Nearest rank, counted from 1: 30 values give ceil(28.5) = 29, so values[28]; 10 values give
    // rank 10, the maximum.
    std::size_t k = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(count)));
    k = std::clamp<std::size_t>(k, 1, count);
    summary[std::string(metric.name)] = PerfStat{.min = round1(values.front()),
                                                 .avg = round1(sum / static_cast<double>(count)),
                                                 .p95 = round1(values[k - 1]),
                                                 .max = round1(values.back())};
  }
  return summary;
}

std::vector<Finding> judge_perf_summary(const PerfSummary& summary) {
  std::vector<Finding> out;
  auto add = [&out](Severity severity, std::string message) {
    out.push_back(Finding{.severity = severity, .message = std::move(message), .suggestion = std::nullopt});
  };
  // Null stands for a metric that was not measured, which is different from a measured 0.
  auto stat = [&summary](std::string_view name) -> const PerfStat* {
    auto it = summary.find(std::string(name));
    return it == summary.end() ? nullptr : &it->second;
  };
  if (const PerfStat* cpu = stat("cpu_pct")) {
    // At most one CPU finding: saturation hides the spike rule. An average of 60 with a p95 of 93
    // gives the warning.
    if (cpu->avg >= 85) add(Severity::Critical, fmt::format("CPU saturated: avg {:.0f}%, p95 {:.0f}%", cpu->avg, cpu->p95));
    else if (cpu->p95 >= 90) add(Severity::Warning, fmt::format("CPU spikes: p95 {:.0f}% (avg {:.0f}%)", cpu->p95, cpu->avg));
  }
  if (const PerfStat* io = stat("iowait_pct"); io && io->avg >= 15) {
    add(Severity::Warning, fmt::format("sustained IO wait: avg {:.0f}%", io->avg));
  }
  if (const PerfStat* steal = stat("steal_pct"); steal && steal->avg >= 5) {
    add(Severity::Warning, fmt::format("CPU steal avg {:.0f}% (noisy neighbours / overcommitted host)", steal->avg));
  }
  if (const PerfStat* mem = stat("mem_used_pct")) {
    if (mem->max >= 95) add(Severity::Critical, fmt::format("memory nearly full (max {:.0f}%)", mem->max));
    // Independent of the rule above, so both may fire. The spread is between the lowest and
    // highest value, not the first and last: a drop counts as much as a rise.
    if (mem->max - mem->min >= 10) {
      add(Severity::Info, fmt::format("memory usage moved {:.0f} points during sampling ({:.0f}% → {:.0f}%)",
                                      mem->max - mem->min, mem->min, mem->max));
    }
  }
  if (const PerfStat* disk = stat("disk_util_max_pct"); disk && disk->avg >= 80) {
    add(Severity::Warning, fmt::format("a disk is busy {:.0f}% of the time on average", disk->avg));
  }
  sort_findings_by_severity(out);
  return out;
}

asio::awaitable<Result<PerfResult>> run_perf_sampling(ChannelSource source, std::string host,
                                                      std::chrono::nanoseconds duration,
                                                      std::chrono::nanoseconds interval, bool series) {
  // Takes a copy of the source, because it is needed again for the sampling command.
  auto uname = probe_uname(source);
  auto kind = co_await std::move(uname);
  if (!kind) co_return fail(kind.error());
  const PerfPlan plan = plan_perf_sampling(duration, interval);
  auto command = perf_command(*kind, plan);
  if (!command) co_return fail(command.error());

  auto run = exec_capture(std::move(source), wrap_in_sh_c(command->text), {}, plan.timeout, false);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  std::vector<PerfSample> samples = parse_perf_output(*command, utf8::to_valid_lossy(outcome->stdout_bytes));
  // Empty output and output without a usable pair of readings both end here, so a result always
  // has samples.
  if (samples.empty()) co_return fail(ErrorCode::Remote, "no samples collected");

  PerfResult result;
  result.host = std::move(host);
  result.os = command->os;
  result.interval_secs = plan.interval;
  result.samples = samples.size();
  result.summary = summarize_perf_series(samples);
  result.findings = judge_perf_summary(result.summary);
  // Moved only now, after the count and the summary have been taken from the samples.
  if (series) result.series = std::move(samples);
  result.hint = plan.hint;
  co_return result;
}

}  // namespace pelk
