/*
 * Turns the named text sections sent back by the Linux probe script into one HostStatus.
 * parse_linux_status fetches each section by name and gives it to a small reader; a reader that
 * finds nothing usable returns an absent or empty value, so one bad section does not spoil the
 * rest. CPU shares and the disk and network rates come from two samples of growing counters, taken
 * as differences, and the two rates are divided by the measured time between the samples. Two
 * helpers step through a sequence by moving an iterator that the caller owns.
 */
#include "engine/probe/linux/linux_status.h"

#include <algorithm>
#include <array>
#include <set>

#include "engine/probe/parse_helpers.h"
#include "engine/probe/probe_text.h"

namespace pelk {
namespace {

using NetMap = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;

OsInfo linux_os(const StatusSections& s, std::string_view kind) {
  OsInfo os;
  os.kind = std::string(kind);
  read_uname_words(s.get("uname"), os);
  for (std::string_view line : probe_lines(s.get("osrel"))) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // Drops the 12 characters of "PRETTY_NAME=". The value is usually in double quotes, which the
    // loops below strip from both ends.
    std::string_view name = line.substr(12);
    while (name.starts_with('"')) name.remove_prefix(1);
    while (name.ends_with('"')) name.remove_suffix(1);
    os.name = std::string(name);
    break;
  }
  auto uptime = probe_words(s.get("uptime"));
  // /proc/uptime holds the seconds since boot and then the idle time, so only the first word
  // matters. If it does not parse, uptime_secs is left untouched.
  if (!uptime.empty()) {
    if (auto secs = parse_probe_float(uptime[0])) os.uptime_secs = saturating_u64(*secs);
  }
  return os;
}

std::optional<Cpu> linux_cpu(const StatusSections& s, std::uint32_t cores) {
  auto first = parse_counter_line(probe_first_line(s.get("stat1")));
  auto second = parse_counter_line(probe_first_line(s.get("stat2")));
  // Idle time is the fourth column, so fewer than four counters cannot give a usage figure.
  if (first.size() < 4 || second.size() < 4) return std::nullopt;
  // Stops at eight columns because the guest times after them are already counted by the kernel in
  // user and nice; adding them would count that time twice. Columns missing from a short line stay
  // zero in d.
  const std::size_t n = std::min<std::size_t>({first.size(), second.size(), 8});
  std::array<double, 8> d{};
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = static_cast<double>(counter_delta(first[i], second[i]));
    total += d[i];
  }
  // Two equal samples give a total of zero, which every percentage below divides by.
  if (!(total > 0)) return std::nullopt;
  const double user = d[0], nice = d[1], system = d[2], idle = d[3], iowait = d[4], irq = d[5], softirq = d[6],
               steal = d[7];
  Cpu cpu;
  cpu.cores = cores;
  // IO wait counts as not used, while steal stays in the used share. With differences of user 20,
  // system 10, idle 60 and IO wait 10 the total is 100, so usage is 30, user 20, system 10, IO
  // wait 10 and idle 60.
  cpu.usage_pct = round1((total - idle - iowait) * 100.0 / total);
  cpu.user_pct = round1((user + nice) * 100.0 / total);
  cpu.system_pct = round1((system + irq + softirq) * 100.0 / total);
  cpu.iowait_pct = round1(iowait * 100.0 / total);
  cpu.steal_pct = round1(steal * 100.0 / total);
  cpu.idle_pct = round1(idle * 100.0 / total);
  return cpu;
}

std::optional<LoadAverages> linux_load(std::string_view text) {
  auto words = probe_words(text);
  // The line has the 1, 5 and 15 minute averages first and other fields after them. One bad number
  // rejects all three, so a caller never sees a half-filled set.
  if (words.size() < 3) return std::nullopt;
  LoadAverages load{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = parse_probe_float(words[i]);
    if (!v) return std::nullopt;
    load[i] = *v;
  }
  return load;
}

std::optional<Mem> linux_mem(std::string_view text) {
  // Collects "MemTotal:  8388608 kB" as MemTotal to 8388608, with the colon removed. The
  // transparent std::less<> lets the lookup below search by string_view without building a string.
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for (std::string_view line : probe_lines(text)) {
    auto words = probe_words(line);
    if (words.size() < 2) continue;
    auto value = parse_probe_unsigned(words[1]);
    if (!value) continue;
    std::string_view key = words[0];
    while (key.ends_with(':')) key.remove_suffix(1);
    kb[std::string(key)] = *value;
  }
  auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second;
  };
  auto total = get("MemTotal");
  if (!total) return std::nullopt;
  std::uint64_t available = 0;
  if (auto a = get("MemAvailable")) {
    available = *a;
  } else {
    // Kernels without MemAvailable get an estimate from free memory, buffers and page cache, each
    // taken as zero if missing.
    available = get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0);
  }
  // The values are unsigned and the estimate above may exceed the total, so the difference is held
  // at zero instead of wrapping. Swap gets the same treatment.
  const std::uint64_t used = *total > available ? *total - available : 0;
  const std::uint64_t swap_total = get("SwapTotal").value_or(0);
  const std::uint64_t swap_free = get("SwapFree").value_or(0);
  const std::uint64_t swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
  Mem m;
  m.total_mb = *total / 1024;
  m.used_mb = used / 1024;
  m.available_mb = available / 1024;
  // Worked out from the kB values, before the whole-MB rounding. A total of 8388608 kB with
  // 2097152 available gives 8192 MB, 2048 available, 6144 used and 75%. A total of zero divides by
  // 1 instead.
  m.used_pct = round1(static_cast<double>(used) * 100.0 / static_cast<double>(*total == 0 ? 1 : *total));
  m.swap_total_mb = swap_total / 1024;
  m.swap_used_mb = swap_used / 1024;
  return m;
}

// Uses the two time stamps because commands between the samples add to the one-second sleep. If
// either is missing, or the clock stood still or went back, the nominal second is used. The result
// is above zero, as the divisions by it require.
double sample_interval(const StatusSections& s) {
  auto t1 = parse_loose_f64(s.get("t1"));
  auto t2 = parse_loose_f64(s.get("t2"));
  if (t1 && t2 && *t1 < *t2) return *t2 - *t1;
  return 1.0;
}

std::vector<DiskIo> linux_disk_io(const StatusSections& s, double interval) {
  auto first = parse_diskstats(s.get("disk1"));
  auto second = parse_diskstats(s.get("disk2"));
  std::vector<DiskIo> out;
  if (first.empty()) return out;
  for (const auto& [device, now] : second) {
    // A partition's traffic is already part of its disk's, so listing both would show it twice.
    if (is_virtual_block_device(device) || is_partition_name(device)) continue;
    auto before = first.find(device);
    // Index 9 is the highest one read below, so both samples need ten counters. A device seen in
    // just one sample has no difference to report.
    if (before == first.end() || before->second.size() < 10 || now.size() < 10) continue;
    const auto& was = before->second;
    // Counter 0 is the fourth word of the diskstats line, which makes index 2 the sectors read, 6
    // the sectors written and 9 the milliseconds spent on IO.
    const double read = static_cast<double>(counter_delta(was[2], now[2]));
    const double written = static_cast<double>(counter_delta(was[6], now[6]));
    const double busy_ms = static_cast<double>(counter_delta(was[9], now[9]));
    // Sectors in diskstats are 512 bytes whatever the device uses. Over 2 seconds, 4096 sectors
    // read give 1024 KB/s and 500 ms busy gives 25%. The cap holds the share at 100 when the disk
    // samples lie slightly further apart than the time stamps.
    out.push_back(DiskIo{.device = device,
                         .read_kbs = round1(read * 512.0 / 1024.0 / interval),
                         .write_kbs = round1(written * 512.0 / 1024.0 / interval),
                         .util_pct = round1(std::min(busy_ms / (1000.0 * interval) * 100.0, 100.0))});
  }
  // Busiest disk first; the name settles ties so that the order is fixed.
  std::stable_sort(out.begin(), out.end(), [](const DiskIo& a, const DiskIo& b) {
    if (a.util_pct != b.util_pct) return a.util_pct > b.util_pct;
    return a.device < b.device;
  });
  return out;
}

// One step over the second network sample: the next interface's rates, or none at the end.
std::optional<Net> next_net_rate(NetMap::const_iterator& it, const NetMap& second, const NetMap& first, double interval) {
  for (; it != second.end(); ++it) {
    const auto& [iface, now] = *it;
    // Loopback traffic never leaves the host. An interface absent from the first sample has no
    // earlier value to subtract, so it is passed over as well.
    if (iface == "lo" || first.empty()) continue;
    auto before = first.find(iface);
    if (before == first.end()) continue;
    Net net;
    net.iface = iface;
    net.rx_total_mb = round1(static_cast<double>(now.first) / 1048576.0);
    net.tx_total_mb = round1(static_cast<double>(now.second) / 1048576.0);
    // Tests the rounded totals, so an interface that has moved next to nothing since it came up is
    // left out as if unused.
    if (net.rx_total_mb == 0.0 && net.tx_total_mb == 0.0) continue;
    net.rx_kbs = round1(static_cast<double>(counter_delta(before->second.first, now.first)) / 1024.0 / interval);
    net.tx_kbs = round1(static_cast<double>(counter_delta(before->second.second, now.second)) / 1024.0 / interval);
    // The return skips the loop's own increment. Without this step the caller's while loop would
    // get the same interface forever.
    ++it;
    return net;
  }
  return std::nullopt;
}

// Reads either of the two listings the script may send. In an ss line the first word is LISTEN,
// the fourth the local address and the sixth the users list; a netstat line starts with tcp, with
// the local address also fourth and "812/sshd" seventh. A line of neither shape gives no port,
// while a missing owner only leaves process absent.
std::optional<Port> linux_port_line(std::string_view line) {
  auto w = probe_words(line);
  std::string_view local;
  std::optional<std::string> process;
  if (!w.empty() && w[0] == "LISTEN" && w.size() >= 5) {
    local = w[3];
    if (w.size() >= 6) {
      std::string_view users = w[5];
      // The users word looks like users:(("sshd",pid=812,fd=3)), so the text between the first two
      // quotes is the name of the first process.
      std::size_t q1 = users.find('"');
      if (q1 != std::string_view::npos) {
        std::size_t q2 = users.find('"', q1 + 1);
        if (q2 != std::string_view::npos) process = std::string(users.substr(q1 + 1, q2 - q1 - 1));
      }
    }
  } else if (!w.empty() && w[0].starts_with("tcp") && w.size() >= 6) {
    local = w[3];
    if (w.size() >= 7) {
      std::string_view owner = w[6];
      std::size_t slash = owner.find('/');
      if (slash != std::string_view::npos) {
        std::string_view rest = owner.substr(slash + 1);
        process = std::string(rest.substr(0, rest.find('/')));
      }
    }
  } else {
    return std::nullopt;
  }
  // Searches from the right because IPv6 addresses contain colons themselves: "[::]:22" splits
  // into "[::]" and "22".
  std::size_t colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The upper bound is what makes the narrowing cast to 16 bits below lossless. A port that is not
  // a number drops the line.
  auto port = parse_probe_unsigned(local.substr(colon + 1), UINT16_MAX);
  if (!port) return std::nullopt;
  std::string_view addr = local.substr(0, colon);
  // Cuts off an interface name such as "%eth0"; with no percent sign the whole text stays. The
  // brackets are then stripped from each end on their own, since the cut may have removed the
  // closing one.
  addr = addr.substr(0, addr.find('%'));
  while (addr.starts_with('[')) addr.remove_prefix(1);
  while (addr.ends_with(']')) addr.remove_suffix(1);
  return Port{.addr = std::string(addr), .port = static_cast<std::uint16_t>(*port), .process = std::move(process)};
}

std::vector<Port> linux_ports(std::string_view text) {
  std::vector<Port> out;
  for (std::string_view line : probe_lines(text)) {
    auto port = linux_port_line(line);
    if (!port) continue;
    // Several sockets can listen on one address and port. The first line wins, along with the
    // process name it carried.
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const Port& p) { return p.addr == port->addr && p.port == port->port; });
    if (!seen) out.push_back(std::move(*port));
  }
  std::stable_sort(out.begin(), out.end(), [](const Port& a, const Port& b) {
    if (a.port != b.port) return a.port < b.port;
    return a.addr < b.addr;
  });
  return out;
}

// One step over the failed section's lines: the next unit name, or none at the end.
std::optional<std::string> next_failed_unit(std::vector<std::string_view>::const_iterator& it,
                                            std::vector<std::string_view>::const_iterator end) {
  for (; it != end; ++it) {
    auto words = probe_words(*it);
    // Unit names carry a type suffix, as in "cron.service", so a dot tells them from the SYSTEMD
    // marker line in the same section.
    if (!words.empty() && words[0].find('.') != std::string_view::npos) {
      std::string unit(words[0]);
      // Moves past the unit before returning, so that the next call resumes after it.
      ++it;
      return unit;
    }
  }
  return std::nullopt;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : probe_lines(text)) {
    std::string_view t = probe_trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::uint64_t>, std::less<>> parse_diskstats(std::string_view text) {
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> out;
  for (std::string_view line : probe_lines(text)) {
    auto w = probe_words(line);
    // Three words (major, minor, name) and eleven counters make 14. Newer kernels add more words,
    // which are not read.
    if (w.size() < 14) continue;
    std::vector<std::uint64_t> counters;
    for (std::size_t i = 3; i < 14; ++i) {
      if (auto n = parse_probe_unsigned(w[i])) counters.push_back(*n);
    }
    out[std::string(w[2])] = std::move(counters);
  }
  return out;
}

NetMap parse_net_dev(std::string_view text) {
  NetMap out;
  for (std::string_view line : probe_lines(text)) {
    // Split at the colon and not at spaces, because the first counter can follow it directly, as
    // in "eth0:1234".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view iface = probe_trim(line.substr(0, colon));
    std::vector<std::uint64_t> values;
    for (std::string_view word : probe_words(line.substr(colon + 1))) {
      if (auto n = parse_probe_unsigned(word)) values.push_back(*n);
    }
    // Eight receive columns come before the transmit ones, so index 0 is bytes received and index
    // 8 bytes sent; hence at least nine values.
    if (values.size() < 9) continue;
    out[std::string(iface)] = {values[0], values[8]};
  }
  return out;
}

HostStatus parse_linux_status(const StatusSections& s, std::string_view kind) {
  HostStatus status;
  status.os = linux_os(s, kind);
  // Without a readable count the host is taken to have one core, which the load rule then uses as
  // its divisor.
  const std::uint32_t cores = parse_loose_u32(probe_first_line(s.get("nproc"))).value_or(1);
  const double interval = sample_interval(s);
  status.cpu = linux_cpu(s, cores);
  status.load = linux_load(s.get("loadavg"));
  status.mem = linux_mem(s.get("meminfo"));
  status.disks = parse_disk_table(s.get("df"), s.get("dfi"));
  status.disk_io = linux_disk_io(s, interval);

  const NetMap first = parse_net_dev(s.get("net1"));
  const NetMap second = parse_net_dev(s.get("net2"));
  std::vector<Net> nets;
  // The iterator points into second, so that map must outlive the loop and stay unchanged.
  auto it = second.begin();
  while (auto net = next_net_rate(it, second, first, interval)) nets.push_back(std::move(*net));
  status.net = trim_net_list(std::move(nets));

  status.top_cpu = parse_proc_table(s.get("pscpu"));
  status.top_mem = parse_proc_table(s.get("psmem"));
  status.proc_states = parse_proc_states(s.get("procs"));
  status.ports = linux_ports(s.get("ports"));

  const auto failed = probe_lines(s.get("failed"));
  // The script prints SYSTEMD only when systemctl exists and systemd is running. This tells a host
  // with no failed units from one where they could not be checked, as both leave failed_units
  // empty.
  status.services_checked = std::find(failed.begin(), failed.end(), "SYSTEMD") != failed.end();
  auto line = failed.cbegin();
  while (auto unit = next_failed_unit(line, failed.cend())) status.failed_units.push_back(std::move(*unit));

  status.containers = parse_container_list(s.get("docker"));
  status.pressure = trimmed_lines(s.get("psi"));
  status.oom_events = trimmed_lines(s.get("oom"));
  // The script names the log it could read. For "none" or an empty section oom_window keeps its
  // initial value.
  const std::string_view source = probe_trim(s.get("oomsrc"));
  if (source == "journal") status.oom_window = "24h";
  else if (source == "dmesg") status.oom_window = "boot";
  return status;
}

}  // namespace pelk
