// Performance sampling without a host: the count, interval, hint and time-out of a run, the
// commands per system, the three output readers, the summary and its findings.
#include "engine/probe/perf/perf_sampling.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/probe/perf/perf_parsers.h"
#include "engine/probe/probe_test_util.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

// Each row of the table gives the plan worked out from a duration and a wished interval. The count
// is duration / interval rounded to the nearest whole number, with a half going up (1.25 s / 0.5 s
// = 2.5 gives 3) and at least one sample. An interval below half a second becomes 0.5 s without a
// hint. When the count would pass 600, the interval is stretched instead, and that stretch is what
// the hint reports.
TEST(PerfPlan, CountIntervalHintAndTimeout) {
  struct Case {
    std::chrono::nanoseconds duration, interval;
    std::uint64_t count;
    double interval_secs;
    std::optional<std::string> hint;
    // Time-out of the whole run: count times interval plus 60 s. The row of 588 samples at 1.7 s
    // gives 999.6 s + 60 s = 1059600 ms.
    std::chrono::milliseconds timeout;
  };
  // The stretched interval goes up to the next tenth of a second, so that the count can't pass 600
  // again: 1000 s / 600 = 1.67 becomes 1.7 s, and 1000 / 1.7 = 588.2 gives 588 samples. The hint
  // prints it without a trailing zero, as 6s and not 6.0s.
  const std::string stretched6 = "sampled every 6s to keep 600 samples over the full duration";
  const Case cases[] = {
      {20s, 2s, 10, 2.0, std::nullopt, 80s},
      {5s, 1s, 5, 1.0, std::nullopt, 65s},
      {3600s, 1s, 600, 6.0, stretched6, 3660s},
      {1000s, 1s, 588, 1.7, "sampled every 1.7s to keep 600 samples over the full duration", 1059600ms},
      {601s, 1s, 546, 1.1, "sampled every 1.1s to keep 600 samples over the full duration", 660600ms},
      {1250ms, 500ms, 3, 0.5, std::nullopt, 61500ms},
      {0s, 1s, 1, 1.0, std::nullopt, 61s},
      {10s, 0s, 20, 0.5, std::nullopt, 70s},
      {10s, 100ms, 20, 0.5, std::nullopt, 70s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration.count()) + "/" + std::to_string(c.interval.count()));
    PerfPlan plan = plan_perf_sampling(c.duration, c.interval);
    EXPECT_EQ(plan.count, c.count);
    EXPECT_DOUBLE_EQ(plan.interval, c.interval_secs);
    EXPECT_EQ(plan.hint, c.hint);
    // The time-out is compared to within 1 ms, since tenths such as 1.7 have no exact binary form
    // and their product may land just beside the whole millisecond.
    EXPECT_NEAR(static_cast<double>(plan.timeout.count()), static_cast<double>(c.timeout.count()), 1.0);
  }
}

TEST(PerfCommands, ScriptsAndPerSystemCommands) {
  // Size and digest pin both scripts byte for byte, so even a changed space fails here and the
  // expected values have to be renewed along with the script.
  EXPECT_EQ(kLinuxPerfScript.size(), 379u);
  EXPECT_EQ(kBsdPerfScript.size(), 379u);
  EXPECT_EQ(test::sha256_hex(kLinuxPerfScript), "0f5c1b9d64cf29f13bf9e67e6e08bc061b4586cf7d23a3ff27613cf1dae10b04");
  EXPECT_EQ(test::sha256_hex(kBsdPerfScript), "e865fc043d63ee22a555fd3aced8980c6d569cea54047bfcbeea1fb6bf7006b7");

  const PerfPlan plan{.count = 588, .interval = 1.7};
  auto linux = perf_command("linux", plan);
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->os, "linux");
  // The count bounds the loop and also guards the sleep, so the script stops pausing once the
  // counter has passed the bound.
  EXPECT_NE(linux->text.find("while [ $i -le 588 ]; do\n"), std::string::npos);
  EXPECT_NE(linux->text.find("[ $i -le 588 ] && sleep 1.7\n"), std::string::npos);
  // Two underscores in a row mark a placeholder in the script, so finding none shows that each one
  // was filled in.
  EXPECT_EQ(linux->text.find("__"), std::string::npos);

  auto mac = perf_command("darwin", plan);
  ASSERT_TRUE(mac);
  // One block more than the count is asked for, 588 + 1, because the reader drops the first block
  // when others follow. The interval of 1.7 s becomes the whole number 2, and top_step reports
  // that real spacing, from which the reader works out its times.
  EXPECT_EQ(mac->text, "top -l 589 -s 2 -n 0 2>/dev/null");
  EXPECT_EQ(mac->top_step, 2.0);

  // The system reported for dragonfly is freebsd, so that its output goes to the matching reader.
  // An interval of 1.0 is written as plain 1 in the sleep.
  auto dragonfly = perf_command("dragonfly", PerfPlan{.count = 5, .interval = 1.0});
  ASSERT_TRUE(dragonfly);
  EXPECT_EQ(dragonfly->os, "freebsd");
  EXPECT_NE(dragonfly->text.find("[ $i -le 5 ] && sleep 1\n"), std::string::npos);

  for (const char* kind : {"openbsd", "netbsd", "sunos"}) {
    auto refused = perf_command(kind, plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Remote);
    EXPECT_EQ(refused.error().message, fmt::format("perf is not supported on '{}' hosts", kind));
    EXPECT_EQ(refused.error().hint, "use `pelk status` for a snapshot, or `pelk exec HOST -- vmstat 2 10`");
  }
}

// Builds one reading as the Linux script prints it. Counters that matter to a test are parameters,
// while the sent bytes of eth0 stay at 2048, so their rate is 0. The partition, dm-0 and loop0 get
// ten times the sectors of sda, so counting one of them by mistake would change the read rate
// visibly.
std::string linux_reading(const std::string& time, const std::string& cpu, std::uint64_t rx, std::uint64_t sda_read,
                          std::uint64_t sda_busy, std::uint64_t dm_busy, const std::string& load = "0.52") {
  return "@@sample\n" + time + "\n" + "cpu  " + cpu + "\n" +
         "MemTotal:       1000 kB\nMemAvailable:    250 kB\nSwapTotal: 2048 kB\nSwapFree: 1024 kB\n" +
         "load " + load + "\n" +
         fmt::format("net     lo: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n"
                     "net   eth0: {} 1 0 0 0 0 0 0 2048 1 0 0 0 0 0 0\n"
                     "net   eth1: 8 1 2 3 4 5 6 7\n",
                     rx) +
         fmt::format("disk    8 0 sda 1 2 {} 4 5 6 0 8 9 {} 11\n", sda_read, sda_busy) +
         fmt::format("disk    8 1 sda1 1 2 {} 4 5 6 0 8 9 {} 11\n", sda_read * 10, sda_busy * 10) +
         fmt::format("disk  253 0 dm-0 1 2 {} 4 5 6 0 8 9 {} 11\n", sda_read * 10, dm_busy) +
         fmt::format("disk    7 0 loop0 1 2 {} 4 5 6 0 8 9 {} 11\n", sda_read * 10, sda_busy * 10);
}

// Rates come from the difference between neighbouring readings, so three readings give two samples
// and the first serves only as a baseline. Text ahead of the first marker is passed over.
TEST(PerfParsers, LinuxReadings) {
  const std::string text = "Last login: yesterday\n" +
                           linux_reading("100.0", "100 0 50 800 20 5 5 10", 1024, 0, 0, 0) +
                           linux_reading("101.0", "200 0 100 1600 40 10 10 40", 1049600, 2000, 500, 1500, "0.61") +
                           linux_reading("x", "1 1 1 1 1 1 1", 0, 0, 0, 0) + "@@end\n";
  auto samples = parse_linux_perf_output(text);
  ASSERT_EQ(samples.size(), 2u);
  const PerfSample& s = samples[0];
  EXPECT_EQ(s.t, 1.0);
  // The cpu counters grow by 1010 ticks in all, of which 800 are idle and 20 iowait. That leaves
  // 190 busy, or 18.8%; iowait is 20 / 1010 = 2.0% and steal 30 / 1010 = 3.0%.
  EXPECT_EQ(s.cpu_pct, 18.8);
  EXPECT_EQ(s.iowait_pct, 2.0);
  EXPECT_EQ(s.steal_pct, 3.0);
  EXPECT_EQ(s.mem_used_pct, 75.0);
  EXPECT_EQ(s.swap_used_mb, 1.0);
  EXPECT_EQ(s.load1, 0.61);
  EXPECT_EQ(s.net_rx_kbs, 1024.0);  // lo left out, eth1 too short
  EXPECT_EQ(s.net_tx_kbs, 0.0);
  // Sectors count 512 bytes each: 2000 of them in one second are 1000 KB/s.
  EXPECT_EQ(s.disk_read_kbs, 1000.0);  // sda only: partitions, loop and dm-0 not counted
  EXPECT_EQ(s.disk_util_max_pct, 100.0);  // dm-0 busiest, capped
  // The third reading has no time stamp and fewer than eight cpu numbers; counters went down.
  const PerfSample& odd = samples[1];
  // A time that can't be read counts as 0, and times are relative to the first reading, hence 0 -
  // 100.
  EXPECT_EQ(odd.t, -100.0);
  EXPECT_FALSE(odd.cpu_pct || odd.iowait_pct || odd.steal_pct);
  EXPECT_EQ(odd.net_rx_kbs, 0.0);
  EXPECT_EQ(odd.disk_util_max_pct, 0.0);

  EXPECT_TRUE(parse_linux_perf_output(linux_reading("1", "1 1 1 1 1 1 1 1", 0, 0, 0, 0)).empty());
  EXPECT_TRUE(parse_linux_perf_output("").empty());
}

// The last of the five cp numbers is idle time: 150 busy ticks out of 950 make 15.8%. Memory in
// use is what the two page counts leave: 2 x 131072 pages of 4096 bytes are 1 GiB of 8, so 87.5%
// is used. In the last reading the short cp line, the unreadable load and the zero total leave
// their metrics unset, but the sample itself stays.
TEST(PerfParsers, BsdReadings) {
  const std::string text =
      "@@sample\n1700000000\ncp 100 0 50 0 850\nload 0.52\nmem 4096 8589934592 262144 262144\n"
      "@@sample\n1700000002\ncp 200 0 100 0 1650\nload 0.61\nmem 4096 8589934592 131072 131072\n"
      "@@sample\n1700000004\ncp 1 2 3 4\nload x\nmem 4096 0 1 1\n@@end\n";
  auto samples = parse_bsd_perf_output(text);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], (PerfSample{.t = 2, .cpu_pct = 15.8, .mem_used_pct = 87.5, .load1 = 0.61}));
  EXPECT_EQ(samples[1], (PerfSample{.t = 4}));
}

// A block starts at its Processes line, so the idle figure after the banner belongs to none. The
// first block is dropped unless it is the only one, and a sample's time is the block's index times
// the step.
TEST(PerfParsers, TopLog) {
  const std::string block1 =
      "Processes: 400 total, 2 running, 398 sleeping, 2000 threads\n"
      "2024/01/01 10:00:00\nLoad Avg: 1.93, 2.10, 2.25\nCPU usage: 10.0% user, 10.0% sys, 80.00% idle\n";
  const std::string block2 =
      "Processes: 401 total\nLoad Avg: 2.01, 2.10, 2.25\nCPU usage: 4.34% user, 11.45% sys, 84.21% idle\n";
  const std::string block3 = "Processes: 402 total\nLoad Avg: x\nCPU usage: no figures here\n";
  auto three = parse_top_perf_output("banner\nCPU usage: 1% idle\n" + block1 + block2 + block3, 2.0);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0], (PerfSample{.t = 2.0, .cpu_pct = 15.8, .load1 = 2.01}));
  EXPECT_EQ(three[1], (PerfSample{.t = 4.0}));
  auto one = parse_top_perf_output(block1, 1.0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (PerfSample{.t = 0, .cpu_pct = 20.0, .load1 = 1.93}));
}

PerfSample cpu_sample(double cpu) { return PerfSample{.cpu_pct = cpu}; }

// A metric is summed up over just the samples that carry it, and one that no sample carries gets
// no entry. So the single load1 value fills all four figures, rounded from 0.25 up to 0.3.
TEST(PerfSummary, StatsPerMetric) {
  std::vector<PerfSample> samples;
  for (int i = 1; i <= 20; ++i) samples.push_back(cpu_sample(i));
  samples[3].load1 = 0.25;
  auto summary = summarize_perf_series(samples);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary.at("cpu_pct"), (PerfStat{.min = 1, .avg = 10.5, .p95 = 19, .max = 20}));  // 20 values: 2nd largest
  EXPECT_EQ(summary.at("load1"), (PerfStat{.min = 0.3, .avg = 0.3, .p95 = 0.3, .max = 0.3}));

  std::vector<PerfSample> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(cpu_sample(i));
  // With ten values 0.95 x 10 = 9.5 goes up to the tenth, so p95 equals the maximum.
  EXPECT_EQ(summarize_perf_series(ten).at("cpu_pct").p95, 10.0);
  EXPECT_TRUE(summarize_perf_series({}).empty());
  // The average is rounded to one decimal before it is judged: 84.96 becomes 85.0, a value the
  // next test reports as a saturated CPU.
  EXPECT_EQ(summarize_perf_series({cpu_sample(84.96), cpu_sample(84.96)}).at("cpu_pct").avg, 85.0);
}

TEST(PerfJudge, RulesAndOrder) {
  struct Case {
    const char* name;
    PerfSummary summary;
    std::vector<std::string> messages;
  };
  // The four numbers are min, avg, p95 and max. Messages round a half to the even neighbour, so
  // 84.5 is shown as 84 and 95.5 as 96, unlike the summary's own rounding. In the last row the
  // memory finding comes ahead of the CPU spike, and a rise of one point, 94 to 95, is not
  // reported as movement.
  const Case cases[] = {
      {"nothing", {{"cpu_pct", {10, 20, 30, 40}}}, {}},
      {"saturated", {{"cpu_pct", {80, 85.0, 87.3, 99}}}, {"CPU saturated: avg 85%, p95 87%"}},
      {"spikes", {{"cpu_pct", {1, 84.5, 90, 99}}}, {"CPU spikes: p95 90% (avg 84%)"}},
      {"half to even", {{"cpu_pct", {1, 20, 95.5, 99}}}, {"CPU spikes: p95 96% (avg 20%)"}},
      {"io, steal, disk",
       {{"iowait_pct", {0, 15, 0, 0}}, {"steal_pct", {0, 5, 0, 0}}, {"disk_util_max_pct", {0, 80, 0, 0}}},
       {"sustained IO wait: avg 15%", "CPU steal avg 5% (noisy neighbours / overcommitted host)",
        "a disk is busy 80% of the time on average"}},
      {"memory up", {{"mem_used_pct", {60, 80, 96, 96}}},
       {"memory nearly full (max 96%)", "memory usage moved 36 points during sampling (60% \u2192 96%)"}},
      {"memory critical after warnings",
       {{"mem_used_pct", {94, 95, 95, 95}}, {"cpu_pct", {1, 2, 95, 95}}},
       {"memory nearly full (max 95%)", "CPU spikes: p95 95% (avg 2%)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    for (const auto& f : judge_perf_summary(c.summary)) {
      EXPECT_FALSE(f.suggestion);
      messages.push_back(f.message);
    }
    EXPECT_EQ(messages, c.messages);
  }
}

}  // namespace
}  // namespace pelk
