/*
 * Compares one host status with fixed limits and returns a list of findings in words. judge_status
 * passes the same output vector through five judge functions in turn; each reads the status and
 * appends to the vector, so the order of those calls is also the order of findings within one
 * severity. A stable sort at the end moves the severe ones forward. Optional values that are
 * absent are skipped rather than judged as zero. Where a rule has two limits, the higher one is
 * tested first, so one value gives one finding and not two.
 */
#include "engine/probe/findings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/probe/probe_text.h"

namespace pelk {
namespace {

// Both texts are taken by value and moved into the record. A rule with no command to offer leaves
// out the last argument, and the finding then carries nullopt rather than an empty string.
Finding finding(Severity severity, std::string message, std::optional<std::string> suggestion = std::nullopt) {
  return Finding{.severity = severity, .message = std::move(message), .suggestion = std::move(suggestion)};
}

void judge_disks(const HostStatus& s, std::vector<Finding>& out) {
  for (const Disk& d : s.disks) {
    // The limits test the raw value while the message rounds it: 94.6 prints as "95% full" but is
    // still a warning, and 84.9 gives no finding.
    if (d.used_pct >= 95) {
      out.push_back(finding(Severity::Critical,
                            fmt::format("filesystem {} is {:.0f}% full ({:.1f} GB free)", d.mount, d.used_pct, d.avail_gb),
                            "find large dirs: du -xh <mount> --max-depth=2 2>/dev/null | sort -h | tail -20"));
    } else if (d.used_pct >= 85) {
      out.push_back(finding(Severity::Warning, fmt::format("filesystem {} is {:.0f}% full", d.mount, d.used_pct),
                            "check growth: du -xh <mount> --max-depth=2 | sort -h | tail"));
    }
    // Judged apart from space, because a filesystem can run out of inodes with room left. One that
    // is 96% full with 92% of its inodes used gives two findings. An absent inode figure gives
    // none.
    if (d.inodes_used_pct && *d.inodes_used_pct >= 90) {
      out.push_back(finding(Severity::Warning, fmt::format("filesystem {} uses {:.0f}% of inodes", d.mount, *d.inodes_used_pct),
                            "look for dirs with many small files: find <mount> -xdev -type d -size +1M"));
    }
  }
}

void judge_memory(const HostStatus& s, std::vector<Finding>& out) {
  if (!s.mem) return;
  const Mem& m = *s.mem;
  // A total of zero would make the division below meaningless, so the share is judged only when a
  // total was read. The swap rule further down does not depend on it.
  if (m.total_mb != 0) {
    // Converted to double before dividing, so fractions survive: 300 of 8000 MB is 3.75 and
    // critical, 600 of 8000 MB is 7.5 and a warning, 800 of 8000 MB is exactly 10 and passes.
    const double available = static_cast<double>(m.available_mb) * 100.0 / static_cast<double>(m.total_mb);
    if (available < 5) {
      out.push_back(finding(Severity::Critical,
                            fmt::format("memory nearly exhausted: {} MB available of {} MB", m.available_mb, m.total_mb),
                            "see top_mem processes; check for leaks or OOM kills"));
    } else if (available < 10) {
      out.push_back(finding(Severity::Warning, fmt::format("low available memory: {:.1f}%", available)));
    }
  }
  // More than half of the swap in use, without the overflow of doubling.
  if (m.swap_total_mb != 0 && m.swap_used_mb > m.swap_total_mb - std::min(m.swap_used_mb, m.swap_total_mb)) {
    // With 600 of 1024 MB used the test is 600 > 1024 - 600 = 424 and holds; at exactly half, 512
    // > 512 does not. The min keeps the unsigned subtraction from wrapping when used is larger
    // than total.
    out.push_back(finding(Severity::Warning, fmt::format("swap usage high: {} of {} MB", m.swap_used_mb, m.swap_total_mb),
                          "vmstat 1 5 (watch si/so for active swapping)"));
  }
}

void judge_load_and_cpu(const HostStatus& s, std::vector<Finding>& out) {
  // Load means little without the core count, so this rule needs both records. The CPU rules below
  // need only the second, which is why it is tested again there.
  if (s.load && s.cpu) {
    const double load1 = (*s.load)[0];
    // The max guards against a core count of zero. On 4 cores a load of 9 gives 2.25 and is
    // critical, 5 gives 1.25 and is a warning, and 4 gives exactly 1 and passes.
    const double ratio = load1 / static_cast<double>(std::max<std::uint32_t>(s.cpu->cores, 1));
    if (ratio > 2) {
      out.push_back(finding(Severity::Critical,
                            fmt::format("load average {:.2f} is {:.1f}x the core count ({})", load1, ratio, s.cpu->cores),
                            "ps -eo pid,stat,pcpu,comm --sort=-pcpu | head (D state = blocked on IO)"));
    } else if (ratio > 1) {
      out.push_back(finding(Severity::Warning, fmt::format("load average {:.2f} exceeds core count ({})", load1, s.cpu->cores)));
    }
  }
  if (!s.cpu) return;
  const Cpu& c = *s.cpu;
  if (c.usage_pct >= 90) {
    out.push_back(finding(Severity::Warning, fmt::format("CPU busy: {:.0f}% used", c.usage_pct), "see top_cpu processes"));
  }
  // The Linux reader leaves IO wait out of usage_pct, so a host stalled on its disks can look idle
  // to the rule above and still be caught here.
  if (c.iowait_pct && *c.iowait_pct >= 20) {
    out.push_back(finding(Severity::Warning, fmt::format("high IO wait: {:.0f}%", *c.iowait_pct),
                          "iostat -x 1 3 / check disk_io util"));
  }
  if (c.steal_pct && *c.steal_pct >= 10) {
    out.push_back(finding(Severity::Warning, fmt::format("CPU steal {:.0f}%: the hypervisor is overcommitted", *c.steal_pct)));
  }
}

void judge_processes(const HostStatus& s, std::vector<Finding>& out) {
  for (const DiskIo& io : s.disk_io) {
    if (io.util_pct >= 90) {
      out.push_back(finding(Severity::Warning, fmt::format("disk {} is {:.0f}% busy", io.device, io.util_pct),
                            "iotop -o / pidstat -d 1 to find the IO-heavy process"));
    }
  }
  if (!s.proc_states.empty()) {
    // The keys are one-letter process states as ps prints them. find is used because the status is
    // const and a state that no process is in has no entry.
    if (auto z = s.proc_states.find("Z"); z != s.proc_states.end() && z->second >= 10) {
      out.push_back(finding(Severity::Warning, fmt::format("{} zombie processes", z->second),
                            "ps -eo pid,ppid,stat,comm | awk '$3 ~ /Z/' (fix/restart the parent)"));
    }
    if (auto d = s.proc_states.find("D"); d != s.proc_states.end() && d->second >= 5) {
      out.push_back(finding(Severity::Warning, fmt::format("{} processes in uninterruptible IO wait (D state)", d->second)));
    }
  }
  if (!s.failed_units.empty()) {
    out.push_back(finding(Severity::Warning,
                          fmt::format("{} failed systemd unit(s): {}", s.failed_units.size(), fmt::join(s.failed_units, ", ")),
                          "systemctl status <unit>; journalctl -u <unit> -n 50"));
  }
  // Names are gathered first so that many containers in the same trouble make one finding with a
  // joined list. A container can land in both lists.
  std::vector<std::string> unhealthy, restarting;
  for (const Container& c : s.containers) {
    // Docker puts the health in parentheses after the uptime, as in "Up 2 hours (unhealthy)", so
    // the word is searched for anywhere; "(healthy)" does not match. A restart is the first word
    // of the status, so the next test looks at the start only.
    if (c.status.find("unhealthy") != std::string::npos) unhealthy.push_back(c.name);
    if (c.status.starts_with("Restarting")) restarting.push_back(c.name);
  }
  if (!unhealthy.empty()) {
    out.push_back(finding(Severity::Warning, fmt::format("unhealthy container(s): {}", fmt::join(unhealthy, ", ")),
                          "docker inspect --format '{{json .State.Health}}' <name>; docker logs --tail 50 <name>"));
  }
  if (!restarting.empty()) {
    out.push_back(finding(Severity::Warning, fmt::format("container(s) in a restart loop: {}", fmt::join(restarting, ", ")),
                          "docker logs --tail 50 <name>"));
  }
}

void judge_kernel(const HostStatus& s, std::vector<Finding>& out) {
  if (!s.oom_events.empty()) {
    // The window says which log the events came from, and it picks both the wording and the
    // command, so that the suggested command reads the same source. Any value other than "boot" is
    // worded as the last 24 hours.
    const bool boot = s.oom_window == "boot";
    out.push_back(finding(Severity::Critical,
                          fmt::format("OOM killer fired {} ({} event(s))", boot ? "since boot" : "in the last 24h",
                                      s.oom_events.size()),
                          boot ? "dmesg -T | grep -i -E 'oom|killed process'" : "journalctl -k --since=-24h | grep -i oom"));
  }
  // A line looks like "io some avg10=23.50 avg60=8.10": the script puts the resource name in
  // front, which is why words[0] can name it in the message. Lines without an avg10 word are
  // passed over.
  for (const std::string& line : s.pressure) {
    auto words = probe_words(line);
    if (words.empty()) continue;
    auto avg10 = std::find_if(words.begin(), words.end(), [](std::string_view w) { return w.starts_with("avg10="); });
    if (avg10 == words.end()) continue;
    // Skips the six characters of "avg10=", leaving "23.50".
    auto value = parse_probe_float(avg10->substr(6));
    // Written as a negated >= so that a NaN is dropped too; a plain < 20 would let it through.
    if (!value || !(*value >= 20)) continue;
    out.push_back(finding(Severity::Warning, fmt::format("{} pressure (PSI some avg10) is {:.1f}%", words[0], *value)));
  }
  const std::uint64_t up = s.os.uptime_secs;
  // Zero stands for an uptime that was not read, so it must not count as a fresh boot. The minutes
  // are whole ones: 599 seconds prints as 9.
  if (up >= 1 && up < 600) {
    out.push_back(finding(Severity::Info, fmt::format("host rebooted {} minutes ago", up / 60),
                          "last -x | head; journalctl -b -1 -n 50 (previous boot)"));
  }
}

// Gives the sort its own order, independent of the numeric values of the enum. Anything that is
// neither critical nor a warning sorts last.
int severity_rank(Severity s) {
  switch (s) {
    case Severity::Critical: return 0;
    case Severity::Warning: return 1;
    default: return 2;
  }
}

}  // namespace

void sort_findings_by_severity(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return severity_rank(a.severity) < severity_rank(b.severity); });
}

std::vector<Finding> judge_status(const HostStatus& status) {
  std::vector<Finding> out;
  judge_disks(status, out);
  judge_memory(status, out);
  judge_load_and_cpu(status, out);
  judge_processes(status, out);
  judge_kernel(status, out);
  sort_findings_by_severity(out);
  return out;
}

}  // namespace pelk
