// The health rules of a status report: each threshold at its edge, the message layout, and the
// order of the findings.
#include "engine/probe/findings.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace pelk {
namespace {

// Fills HostStatus values by hand, passes them to judge_status and compares the complete list it
// returns, so a missing, extra, reworded or misplaced finding fails. A table row pairs a setter,
// which writes just the fields its rule needs into a default status, with the findings expected;
// the small builders keep the rows to the numbers that matter. The loop makes a new status for
// each row, so nothing carries over. A second test sets off several rules at once, since the order
// across severities can't be seen one rule at a time.
struct Rule {
  const char* name;
  // Receives a default-built status. What it leaves alone stays absent or empty, and the "nothing
  // present" row shows that this state gives no finding.
  std::function<void(HostStatus&)> set;
  // Compared with order included. An empty list asserts silence, which is how the quiet side of a
  // threshold is tested.
  std::vector<Finding> expected;
};

// A row that omits the suggestion asserts that the finding carries none, as with "low available
// memory: 5.0%".
Finding f(Severity s, std::string message, std::optional<std::string> suggestion = std::nullopt) {
  return Finding{s, std::move(message), std::move(suggestion)};
}

// The free space shows up in the critical message alone, so 3.2 matters at 95% and not at 85%.
// Without an inode figure the inode rule has nothing to judge.
Disk disk(double used_pct, double avail_gb = 3.2, std::optional<double> inodes = std::nullopt) {
  return Disk{.mount = "/data", .fs = "/dev/sdb1", .avail_gb = avail_gb, .used_pct = used_pct, .inodes_used_pct = inodes};
}

// The used amount and used percentage stay unset, so the rule must work from available and total:
// 49 of 1000 is 4.9% and critical, 50 is 5.0% and a warning. A swap total of 0 keeps the swap rule
// quiet.
Mem mem(std::uint64_t total, std::uint64_t available, std::uint64_t swap_total = 0, std::uint64_t swap_used = 0) {
  return Mem{.total_mb = total, .available_mb = available, .swap_total_mb = swap_total, .swap_used_mb = swap_used};
}

// <mount> stays literal in the suggestions even though the message names /data.
const std::string kFull = "find large dirs: du -xh <mount> --max-depth=2 2>/dev/null | sort -h | tail -20";
const std::string kFilling = "check growth: du -xh <mount> --max-depth=2 | sort -h | tail";
// Tests the size of the directory entry itself, which grows with the number of names in it, so it
// finds masses of small files that du would rank low.
const std::string kInodes = "look for dirs with many small files: find <mount> -xdev -type d -size +1M";

// The edges differ in direction. Disk use, CPU, busy devices and process counts fire on reaching
// their number (85, 90, 10 zombies), while swap and load must pass theirs: 500 of 1000 MB is quiet
// and 501 is not, and a load of 8 on 4 cores, exactly twice, is still a warning.
TEST(JudgeStatus, ThresholdsAtTheirEdges) {
  // NaN compares false with every number, so its row holds only while the check asks whether usage
  // is at least the limit, not whether it fails to be below it. With 0 cores the ratio is taken
  // against one core while the message prints the real count, hence 3.0x and (0).
  const Rule rules[] = {
      {"nothing present", [](HostStatus&) {}, {}},
      {"disk 95 critical", [](HostStatus& s) { s.disks = {disk(95)}; },
       {f(Severity::Critical, "filesystem /data is 95% full (3.2 GB free)", kFull)}},
      {"disk 95.4 prints 95", [](HostStatus& s) { s.disks = {disk(95.4)}; },
       {f(Severity::Critical, "filesystem /data is 95% full (3.2 GB free)", kFull)}},
      {"disk 85 warning", [](HostStatus& s) { s.disks = {disk(85)}; },
       {f(Severity::Warning, "filesystem /data is 85% full", kFilling)}},
      {"disk 84.9 nothing", [](HostStatus& s) { s.disks = {disk(84.9)}; }, {}},
      {"disk NaN nothing", [](HostStatus& s) { s.disks = {disk(std::nan(""))}; }, {}},
      {"disk and inodes", [](HostStatus& s) { s.disks = {disk(96, 1.0, 91)}; },
       {f(Severity::Critical, "filesystem /data is 96% full (1.0 GB free)", kFull),
        f(Severity::Warning, "filesystem /data uses 91% of inodes", kInodes)}},
      {"inodes 89.9 nothing", [](HostStatus& s) { s.disks = {disk(10, 1, 89.9)}; }, {}},
      {"memory 4.9% critical", [](HostStatus& s) { s.mem = mem(1000, 49); },
       {f(Severity::Critical, "memory nearly exhausted: 49 MB available of 1000 MB",
          "see top_mem processes; check for leaks or OOM kills")}},
      {"memory 5% warning", [](HostStatus& s) { s.mem = mem(1000, 50); },
       {f(Severity::Warning, "low available memory: 5.0%")}},
      {"memory 10% nothing", [](HostStatus& s) { s.mem = mem(1000, 100); }, {}},
      {"total 0: swap still judged", [](HostStatus& s) { s.mem = mem(0, 0, 1000, 501); },
       {f(Severity::Warning, "swap usage high: 501 of 1000 MB", "vmstat 1 5 (watch si/so for active swapping)")}},
      {"swap exactly half nothing", [](HostStatus& s) { s.mem = mem(1000, 500, 1000, 500); }, {}},
      {"swap over total", [](HostStatus& s) { s.mem = mem(1000, 500, 10, 20); },
       {f(Severity::Warning, "swap usage high: 20 of 10 MB", "vmstat 1 5 (watch si/so for active swapping)")}},
      {"load with 0 cores", [](HostStatus& s) { s.load = LoadAverages{3.0, 1, 1}; s.cpu = Cpu{.cores = 0}; },
       {f(Severity::Critical, "load average 3.00 is 3.0x the core count (0)",
          "ps -eo pid,stat,pcpu,comm --sort=-pcpu | head (D state = blocked on IO)")}},
      {"load over cores", [](HostStatus& s) { s.load = LoadAverages{4.5, 1, 1}; s.cpu = Cpu{.cores = 4}; },
       {f(Severity::Warning, "load average 4.50 exceeds core count (4)")}},
      {"load exactly twice", [](HostStatus& s) { s.load = LoadAverages{8, 1, 1}; s.cpu = Cpu{.cores = 4}; },
       {f(Severity::Warning, "load average 8.00 exceeds core count (4)")}},
      {"load without cpu", [](HostStatus& s) { s.load = LoadAverages{30, 1, 1}; }, {}},
      {"cpu", [](HostStatus& s) { s.cpu = Cpu{.cores = 1, .usage_pct = 90, .iowait_pct = 20, .steal_pct = 10}; },
       {f(Severity::Warning, "CPU busy: 90% used", "see top_cpu processes"),
        f(Severity::Warning, "high IO wait: 20%", "iostat -x 1 3 / check disk_io util"),
        f(Severity::Warning, "CPU steal 10%: the hypervisor is overcommitted")}},
      {"cpu below", [](HostStatus& s) { s.cpu = Cpu{.cores = 1, .usage_pct = 89.9, .iowait_pct = 19.9, .steal_pct = 9.9}; }, {}},
      {"disk busy", [](HostStatus& s) { s.disk_io = {DiskIo{.device = "sda", .util_pct = 90}, DiskIo{.device = "sdb", .util_pct = 89}}; },
       {f(Severity::Warning, "disk sda is 90% busy", "iotop -o / pidstat -d 1 to find the IO-heavy process")}},
      {"zombies 9 and D 4", [](HostStatus& s) { s.proc_states = {{"Z", 9}, {"D", 4}}; }, {}},
      {"zombies 10 and D 5", [](HostStatus& s) { s.proc_states = {{"Z", 10}, {"D", 5}}; },
       {f(Severity::Warning, "10 zombie processes", "ps -eo pid,ppid,stat,comm | awk '$3 ~ /Z/' (fix/restart the parent)"),
        f(Severity::Warning, "5 processes in uninterruptible IO wait (D state)")}},
      {"failed units", [](HostStatus& s) { s.failed_units = {"a.service", "b.timer"}; },
       {f(Severity::Warning, "2 failed systemd unit(s): a.service, b.timer",
          "systemctl status <unit>; journalctl -u <unit> -n 50")}},
      {"containers", [](HostStatus& s) {
         // The state is read from the status text, and case counts: "Restarting" puts b in the
         // loop finding, while lower-case "restarting" leaves c out.
         s.containers = {{"a", "Up 3 hours (unhealthy)", "x"}, {"b", "Restarting (1) 5 seconds ago", "y"},
                         {"c", "restarting", "z"}};
       },
       {f(Severity::Warning, "unhealthy container(s): a",
          "docker inspect --format '{{json .State.Health}}' <name>; docker logs --tail 50 <name>"),
        f(Severity::Warning, "container(s) in a restart loop: b", "docker logs --tail 50 <name>")}},
      {"oom since boot", [](HostStatus& s) { s.oom_events = {"a", "b", "c"}; s.oom_window = "boot"; },
       {f(Severity::Critical, "OOM killer fired since boot (3 event(s))", "dmesg -T | grep -i -E 'oom|killed process'")}},
      {"oom window absent", [](HostStatus& s) { s.oom_events = {"a"}; },
       {f(Severity::Critical, "OOM killer fired in the last 24h (1 event(s))", "journalctl -k --since=-24h | grep -i oom")}},
      {"pressure", [](HostStatus& s) {
         // One line of the four yields a finding: 25.00 prints as 25.0, an empty avg10 is skipped,
         // 19.99 is under the limit, and 20% gives nothing.
         s.pressure = {"io some avg10=25.00 avg60=3.00 avg300=1.00 total=123", "cpu some avg10= avg60=1",
                       "memory some avg10=19.99", "cpu some avg10=20%"};
       },
       {f(Severity::Warning, "io pressure (PSI some avg10) is 25.0%")}},
      {"rebooted 59 s ago", [](HostStatus& s) { s.os.uptime_secs = 59; },
       {f(Severity::Info, "host rebooted 0 minutes ago", "last -x | head; journalctl -b -1 -n 50 (previous boot)")}},
      {"uptime 600 nothing", [](HostStatus& s) { s.os.uptime_secs = 600; }, {}},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    HostStatus s;
    rule.set(s);
    // Does not stop the loop, so one run shows all failing rows, told apart by the trace name.
    EXPECT_EQ(judge_status(s), rule.expected);
  }
}

// Severity decides first; within one severity the rule order holds, so the disk warning stays
// ahead of the failed unit. A sort by severity therefore has to be stable.
TEST(JudgeStatus, CriticalFirstThenWarningThenInfoInRuleOrder) {
  HostStatus s;
  s.disks = {disk(86)};
  s.oom_events = {"killed"};
  s.os.uptime_secs = 120;
  s.failed_units = {"x.service"};
  auto findings = judge_status(s);
  // Must stop the test on a wrong count, because the lines below index up to 3.
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0].severity, Severity::Critical);
  EXPECT_EQ(findings[1].message, "filesystem /data is 86% full");
  EXPECT_EQ(findings[2].message, "1 failed systemd unit(s): x.service");
  // 120 seconds over 60; whole minutes are printed, which is why 59 seconds reads as 0 in the
  // table.
  EXPECT_EQ(findings[3].message, "host rebooted 2 minutes ago");
}

}  // namespace
}  // namespace pelk
