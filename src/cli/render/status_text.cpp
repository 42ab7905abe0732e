/*
 * Renders a host's status as a text report, one section after another, each left out when its data
 * is absent. The small helpers append to one shared string, so the order of the calls in
 * render_status_probe is the order of the sections. Long lists are cut down on the way: ports are
 * merged by number, idle disks are skipped, and containers are listed with the unhealthy ones
 * first.
 */
#include "cli/render/status_text.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/render/value_printers.h"
#include "core/text/number_text.h"

namespace pelk {
namespace {

std::string_view severity_word(Severity severity) {
  switch (severity) {
    case Severity::Critical: return "CRITICAL";
    case Severity::Warning: return "WARNING";
    default: return "info";
  }
}

std::string num(double x) { return plain_number_text(x); }

// The load averages share the cpu line, so they are not shown either when the cpu figures are
// missing.
void append_cpu(std::string& out, const HostStatus& s) {
  if (!s.cpu) return;
  const Cpu& c = *s.cpu;
  std::string extra;
  if (c.iowait_pct) extra += " iowait " + num(*c.iowait_pct);
  if (c.steal_pct) extra += " steal " + num(*c.steal_pct);
  out += fmt::format("cpu   {:.1f}% (user {} sys {}{}) cores={}", c.usage_pct, num(c.user_pct), num(c.system_pct), extra,
                     c.cores);
  if (s.load) out += fmt::format("  load {:.2f} {:.2f} {:.2f}", (*s.load)[0], (*s.load)[1], (*s.load)[2]);
  out += '\n';
}

std::string proc_line(const Proc& p) {
  return fmt::format("  {:>7} {:<10} cpu {:>5.1f}%  mem {:>5.1f}% ({} MB)  {}\n", p.pid, p.user, p.cpu_pct, p.mem_pct,
                     num(p.rss_mb), p.command);
}

bool is_loopback(std::string_view addr) { return addr == "::1" || addr.starts_with("127."); }

void append_ports(std::string& out, const std::vector<Port>& ports) {
  if (ports.empty()) return;
  struct Merged {
    std::uint16_t port;
    std::optional<std::string> process;
    bool loopback_only;
  };
  std::vector<Merged> merged;
  for (const Port& p : ports) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const Merged& m) { return m.port == p.port; });
    if (it == merged.end()) {
      std::optional<std::string> process;
      // The process name comes from the port's first entry; later entries for that port do not
      // change it. An empty name counts as none, so no "()" is printed.
      if (p.process && !p.process->empty()) process = p.process;
      merged.push_back(Merged{p.port, std::move(process), is_loopback(p.addr)});
    } else if (!is_loopback(p.addr)) {
      // One address outside loopback is enough to clear the mark, and nothing sets it again.
      it->loopback_only = false;
    }
  }
  std::vector<std::string> items;
  for (const Merged& m : merged) {
    std::string item = std::to_string(m.port);
    if (m.process) item += fmt::format("({})", *m.process);
    if (m.loopback_only) item += "[lo]";
    items.push_back(std::move(item));
  }
  out += fmt::format("listen {}\n", fmt::join(items, " "));
}

// The header counts all containers, but the lines below are limited: at most ten unhealthy ones,
// and the healthy ones only when there are no more than eight in total. With 12 containers of
// which 11 are unhealthy, the header says 11 and ten lines follow.
void append_containers(std::string& out, const std::vector<Container>& containers) {
  if (containers.empty()) return;
  auto unhealthy = [](const Container& c) {
    // A running container can still fail its health check, as in "Up 3 hours (unhealthy)", so the
    // "Up" prefix alone does not decide.
    return !c.status.starts_with("Up") || c.status.find("unhealthy") != std::string::npos;
  };
  const auto bad = static_cast<std::size_t>(std::count_if(containers.begin(), containers.end(), unhealthy));
  out += fmt::format("docker {} containers ({} not healthy/up)\n", containers.size(), bad);
  auto line = [](const Container& c) { return fmt::format("  {} [{}] {}\n", c.name, c.status, c.image); };
  std::vector<std::string> listed;
  for (const Container& c : containers) {
    if (listed.size() >= 10) break;
    if (!unhealthy(c)) continue;
    out += line(c);
    listed.push_back(c.name);
  }
  // Past this size the healthy containers would bury the ones that need attention.
  if (containers.size() > 8) return;
  for (const Container& c : containers) {
    if (unhealthy(c) || std::find(listed.begin(), listed.end(), c.name) != listed.end()) continue;
    out += line(c);
  }
}

}  // namespace

// Each finding takes one line, and its suggestion, if any, a deeper-indented line below. The
// heading is left to the caller.
std::string render_findings(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += fmt::format("  [{}] {}\n", severity_word(f.severity), f.message);
    if (f.suggestion) out += fmt::format("      try: {}\n", *f.suggestion);
  }
  return out;
}

std::string render_status_probe(const HostStatus& s) {
  std::string out = fmt::format("{}  {} ({} {} {})  up {}\n", s.host, s.os.name ? *s.os.name : s.os.kind, s.os.kind,
                                s.os.kernel, s.os.arch, format_uptime(s.os.uptime_secs));
  append_cpu(out, s);
  if (s.mem) {
    const Mem& m = *s.mem;
    out += fmt::format("mem   {}/{} MB used ({:.1f}%), available {} MB, swap {}/{} MB\n", m.used_mb, m.total_mb,
                       m.used_pct, m.available_mb, m.swap_used_mb, m.swap_total_mb);
  }
  for (const Disk& d : s.disks) {
    std::string inodes = d.inodes_used_pct ? fmt::format(" inodes {}%", num(*d.inodes_used_pct)) : std::string();
    out += fmt::format("disk  {:<20} {:>5.1f}% of {:.1f}G ({:.1f}G free){}\n", d.mount, d.used_pct, d.size_gb, d.avail_gb,
                       inodes);
  }
  // Counts printed devices, not visited ones, so idle devices do not use up the five places.
  std::size_t shown = 0;
  for (const DiskIo& io : s.disk_io) {
    if (shown >= 5) break;
    if (!(io.util_pct > 0 || io.read_kbs > 0 || io.write_kbs > 0)) continue;
    out += fmt::format("io    {:<10} read {} KB/s  write {} KB/s  util {}%\n", io.device, num(io.read_kbs),
                       num(io.write_kbs), num(io.util_pct));
    ++shown;
  }
  for (const Net& n : s.net) {
    out += fmt::format("net   {:<10} rx {:.1f} KB/s  tx {:.1f} KB/s  (total rx {} MB tx {} MB)\n", n.iface, n.rx_kbs,
                       n.tx_kbs, num(n.rx_total_mb), num(n.tx_total_mb));
  }
  if (!s.proc_states.empty()) {
    std::uint64_t total = 0;
    for (const auto& [state, count] : s.proc_states) total += count;
    // A state with no processes may have no entry in the map, and then counts as 0.
    auto count_of = [&](const char* state) {
      auto it = s.proc_states.find(state);
      return it == s.proc_states.end() ? std::uint64_t{0} : it->second;
    };
    out += fmt::format("procs {} total, {} running, {} blocked(D), {} zombie\n", total, count_of("R"), count_of("D"),
                       count_of("Z"));
  }
  if (!s.top_cpu.empty()) {
    out += "top cpu:\n";
    for (const Proc& p : s.top_cpu) out += proc_line(p);
  }
  if (!s.top_mem.empty()) {
    out += "top mem:\n";
    for (const Proc& p : s.top_mem) out += proc_line(p);
  }
  append_ports(out, s.ports);
  if (!s.failed_units.empty()) {
    out += fmt::format("failed units: {}\n", fmt::join(s.failed_units, ", "));
  } else if (s.services_checked) {
    out += "failed units: none\n";
  }
  append_containers(out, s.containers);
  if (!s.oom_events.empty()) {
    // Any window other than "boot" is labelled as the last 24 hours.
    out += fmt::format("oom events ({}):\n", s.oom_window == "boot" ? "since boot" : "last 24h");
    for (const auto& e : s.oom_events) out += fmt::format("  {}\n", e);
  }
  if (!s.findings.empty()) out += "findings:\n" + render_findings(s.findings);
  for (const auto& note : s.notes) out += fmt::format("[note] {}\n", note);
  return out;
}

}  // namespace pelk
