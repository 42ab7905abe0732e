/*
 * Turns the sections printed by the BSD status script into a HostStatus. parse_bsd_status hands
 * the sections to one reader per topic, and the darwin flag picks between macOS and FreeBSD-style
 * formats inside them. CPU use outside macOS, and network rates everywhere, come from the
 * difference between two samples. The readers share no state, and a reading that cannot be made
 * becomes an absent, zero or empty field, so one bad section does not spoil the others.
 */
#include "engine/probe/bsd/bsd_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/probe/parse_helpers.h"
#include "engine/probe/probe_text.h"

namespace pelk {
namespace {

// The text after the first `key` up to its next occurrence (or the end); none without one.
std::optional<std::string_view> between_occurrences(std::string_view text, std::string_view key) {
  // The key also matches inside longer words: for "sec =" in "{ sec = 1700000000, usec = 5 }" the
  // result is " 1700000000, u", because "usec =" contains the key.
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  return rest.substr(0, rest.find(key));
}

// The rest of the first line that begins with `prefix`, trimmed.
std::optional<std::string> line_value(std::string_view text, std::string_view prefix) {
  for (std::string_view line : probe_lines(text)) {
    if (line.starts_with(prefix)) return std::string(probe_trim(line.substr(prefix.size())));
  }
  return std::nullopt;
}

OsInfo bsd_os(const StatusSections& s, std::string_view kind, bool darwin) {
  OsInfo os;
  os.kind = std::string(kind);
  read_uname_words(s.get("uname"), os);

  std::optional<std::uint64_t> boot;
  // Cutting at the comma leaves just the seconds of the boot time.
  if (auto part = between_occurrences(s.get("boottime"), "sec =")) {
    boot = parse_probe_unsigned(probe_trim(part->substr(0, part->find(','))));
  }
  auto now = parse_loose_u64(s.get("now"));
  // The difference is unsigned, so a clock behind the boot time would wrap to a huge uptime. With
  // boot 1000 and now 4600 the uptime is 3600.
  if (boot && now && *now > *boot) os.uptime_secs = *now - *boot;

  const std::string_view osrel = s.get("osrel");
  if (darwin) {
    std::string product = line_value(osrel, "ProductName:").value_or("macOS");
    std::string version = line_value(osrel, "ProductVersion:").value_or("");
    // Trimming removes the space left over when there is no version.
    os.name = std::string(probe_trim(fmt::format("{} {}", product, version)));
  } else if (!osrel.empty()) {
    os.name = fmt::format("FreeBSD {}", probe_trim(probe_first_line(osrel)));
  }
  return os;
}

std::optional<Cpu> bsd_cpu(const StatusSections& s, std::uint32_t cores, bool darwin) {
  Cpu cpu;
  cpu.cores = cores;
  if (darwin) {
    const std::string_view line = s.get("cputop");
    auto user = cpu_usage_percent(line, "user");
    // The user share is required; a missing system share counts as 0 and a missing idle share as
    // the remainder. With 12.5 user and 7.5 system, idle becomes 80 and usage 20.
    if (!user) return std::nullopt;
    const double system = cpu_usage_percent(line, "sys").value_or(0);
    const double idle = cpu_usage_percent(line, "idle").value_or(100 - *user - system);
    cpu.user_pct = *user;
    cpu.system_pct = system;
    cpu.idle_pct = idle;
    cpu.usage_pct = round1(100 - idle);
    return cpu;
  }
  auto first = collect_u64_words(s.get("cp1"));
  auto second = collect_u64_words(s.get("cp2"));
  // kern.cp_time counts ticks as user, nice, system, interrupt and idle, in that order. Deltas of
  // 10, 0, 5, 5 and 80 give 20 usage, 10 user, 10 system and 80 idle.
  if (first.size() < 5 || second.size() < 5) return std::nullopt;
  double d[5];
  double total = 0;
  for (int i = 0; i < 5; ++i) {
    d[i] = static_cast<double>(counter_delta(first[i], second[i]));
    total += d[i];
  }
  // Two equal samples give no reading instead of a division by zero.
  if (!(total > 0)) return std::nullopt;
  cpu.usage_pct = round1(100 * (total - d[4]) / total);
  cpu.user_pct = round1(100 * (d[0] + d[1]) / total);
  cpu.system_pct = round1(100 * (d[2] + d[3]) / total);
  cpu.idle_pct = round1(100 * d[4] / total);
  return cpu;
}

// vm.loadavg prints braces around its figures, as in "{ 0.52 0.41 0.30 }"; words that are not
// numbers are passed over and the first three numbers taken.
std::optional<LoadAverages> bsd_load(std::string_view text) {
  std::vector<double> numbers;
  for (std::string_view word : probe_words(text)) {
    if (auto v = parse_probe_float(word)) numbers.push_back(*v);
  }
  if (numbers.size() < 3) return std::nullopt;
  return LoadAverages{numbers[0], numbers[1], numbers[2]};
}

std::uint64_t sum_page_counts(std::string_view text) {
  std::uint64_t sum = 0;
  for (std::string_view line : probe_lines(text)) {
    if (auto n = parse_probe_unsigned(probe_trim(line))) sum += *n;
  }
  return sum;
}

// The "mem" section is read by position: the page size first, then the physical memory in bytes.
// Without the second figure there is no memory reading at all.
std::optional<Mem> bsd_mem(const StatusSections& s, bool darwin) {
  std::vector<std::uint64_t> figures;
  for (std::string_view line : probe_lines(s.get("mem"))) {
    if (auto n = parse_probe_unsigned(probe_trim(line))) figures.push_back(*n);
  }
  std::uint64_t page = figures.size() > 0 ? figures[0] : 4096;
  const std::uint64_t physical = figures.size() > 1 ? figures[1] : 0;
  if (physical == 0) return std::nullopt;
  Mem m;
  m.total_mb = physical >> 20;
  if (!darwin) {
    const std::uint64_t free_pages = sum_page_counts(s.get("bsdmem"));
    // Capped at the total so that the subtraction for used_mb cannot wrap. For example, 262144
    // pages of 4096 bytes are 1024 MB.
    m.available_mb = std::min<std::uint64_t>(m.total_mb, (free_pages * page) >> 20);
    auto swap = probe_words(s.get("swapinfo"));
    // The last swapinfo line holds the device, its size and the used part, in KB; the shift by 10
    // makes them MB.
    if (swap.size() >= 3) {
      m.swap_total_mb = parse_loose_u64(swap[1]).value_or(0) >> 10;
      m.swap_used_mb = parse_loose_u64(swap[2]).value_or(0) >> 10;
    }
  } else {
    const std::string_view vmstat = s.get("vmstat");
    const auto lines = probe_lines(vmstat);
    // vm_stat counts in the page size named in its own first line, "(page size of 16384 bytes)",
    // so that one replaces the figure from the "mem" section.
    page = 4096;
    if (!lines.empty()) {
      if (auto part = between_occurrences(lines[0], "page size of")) {
        auto words = probe_words(*part);
        if (!words.empty()) {
          if (auto n = parse_probe_unsigned(words[0])) page = *n;
        }
      }
    }
    std::map<std::string, std::uint64_t, std::less<>> pages;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      // The text before the colon is the key, such as "Pages free", and must match the labels
      // below exactly; a label that is not found adds nothing.
      if (auto v = parse_loose_u64(lines[i].substr(colon + 1))) pages[std::string(probe_trim(lines[i].substr(0, colon)))] = *v;
    }
    std::uint64_t available_pages = 0;
    for (std::string_view label : {"Pages free", "Pages inactive", "Pages speculative", "Pages purgeable"}) {
      if (auto it = pages.find(label); it != pages.end()) available_pages += it->second;
    }
    m.available_mb = std::min<std::uint64_t>(physical, available_pages * page) >> 20;
    m.swap_total_mb = swap_usage_mb(s.get("swap"), "total");
    m.swap_used_mb = swap_usage_mb(s.get("swap"), "used");
  }
  m.used_mb = m.total_mb - m.available_mb;
  // Less than 1 MB of physical memory gives a total of 0, hence the divisor of 1.
  m.used_pct = round1(100.0 * static_cast<double>(m.used_mb) / static_cast<double>(m.total_mb == 0 ? 1 : m.total_mb));
  return m;
}

// One step over the second sample's interfaces: the next one's totals and rates.
std::optional<Net> next_bsd_net_rate(InterfaceBytes::const_iterator& it, const InterfaceBytes& second,
                                     const InterfaceBytes& first, double interval) {
  // The caller's iterator is advanced in place, so repeated calls walk the whole sample until none
  // is returned.
  for (; it != second.end(); ++it) {
    const auto& [iface, now] = *it;
    if (iface.starts_with("lo")) continue;
    Net net;
    net.iface = iface;
    net.rx_total_mb = round1(static_cast<double>(now.first) / 1048576.0);
    net.tx_total_mb = round1(static_cast<double>(now.second) / 1048576.0);
    // Tests the rounded totals, so an interface with a mere trace of traffic can be dropped like a
    // silent one.
    if (!(net.rx_total_mb > 0.0) && !(net.tx_total_mb > 0.0)) continue;
    // An interface missing from the first sample keeps its totals but gets no computed rate. A
    // growth of 1048576 bytes over 1 second is 1024 KB/s.
    if (auto before = first.find(iface); before != first.end()) {
      net.rx_kbs = round1(static_cast<double>(counter_delta(before->second.first, now.first)) / 1024.0 / interval);
      net.tx_kbs = round1(static_cast<double>(counter_delta(before->second.second, now.second)) / 1024.0 / interval);
    }
    // Step on before returning, or the next call would give the same interface again and the
    // caller's loop would not end.
    ++it;
    return net;
  }
  return std::nullopt;
}

// "addr:port" split at its last colon; none without a colon or a 16-bit port after it.
std::optional<std::pair<std::string_view, std::uint16_t>> split_local_address(std::string_view local) {
  // The last colon, because IPv6 addresses contain colons themselves: "[::1]:8080" gives "[::1]"
  // and 8080.
  std::size_t colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_probe_unsigned(local.substr(colon + 1), UINT16_MAX);
  if (!port) return std::nullopt;
  return std::pair{local.substr(0, colon), static_cast<std::uint16_t>(*port)};
}

std::vector<Port> bsd_ports(const StatusSections& s, bool darwin) {
  std::vector<Port> out;
  for (std::string_view line : probe_lines(s.get(darwin ? "lsof" : "sockstat"))) {
    auto w = probe_words(line);
    std::string_view local, process;
    if (darwin) {
      // In an lsof row the address follows the word "TCP", wherever that stands; the command name
      // comes first.
      auto tcp = std::find(w.begin(), w.end(), "TCP");
      if (tcp == w.end() || tcp + 1 == w.end()) continue;
      local = *(tcp + 1);
      process = w[0];
    } else {
      // A sockstat row runs user, command, pid, descriptor, protocol, local address, so six words
      // are the least that will do.
      if (w.size() < 6) continue;
      local = w[5];
      process = w[1];
    }
    auto split = split_local_address(local);
    if (!split) continue;
    std::string_view addr = split->first;
    if (darwin) {
      while (addr.starts_with('[')) addr.remove_prefix(1);
      while (addr.ends_with(']')) addr.remove_suffix(1);
    }
    Port port{.addr = std::string(addr), .port = split->second, .process = std::string(process)};
    // Several processes can share one listening socket; the first one listed stays as its process.
    bool seen = std::any_of(out.begin(), out.end(), [&](const Port& p) { return p.addr == port.addr && p.port == port.port; });
    if (!seen) out.push_back(std::move(port));
  }
  // Stable, so addresses on the same port keep the order of the listing.
  std::stable_sort(out.begin(), out.end(), [](const Port& a, const Port& b) { return a.port < b.port; });
  return out;
}

}  // namespace

std::vector<std::uint64_t> collect_u64_words(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::string_view word : probe_words(text)) {
    if (auto n = parse_probe_unsigned(word)) out.push_back(*n);
  }
  return out;
}

std::optional<double> cpu_usage_percent(std::string_view text, std::string_view word) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The first part holding the word decides, even if it has no percentage. In "CPU usage: 5.26%
    // user, 10.52% sys, 84.21% idle", "sys" selects the second part and gives 10.52.
    if (part.find(word) != std::string_view::npos) {
      for (std::string_view w : probe_words(part)) {
        if (w.ends_with('%')) return parse_loose_f64(w);
      }
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

std::uint64_t swap_usage_mb(std::string_view text, std::string_view key) {
  auto part = between_occurrences(text, key);
  if (!part) return 0;
  auto words = probe_words(*part);
  // For "used" in "total = 2048.00M used = 1024.50M" the words are "=" and "1024.50M", so the
  // figure is the second one.
  if (words.size() < 2) return 0;
  std::string_view figure = words[1];
  // The unit is the whole last character, whatever its encoding.
  std::size_t last = figure.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(figure[last]) & 0xC0) == 0x80) --last;
  std::string_view unit = figure.substr(last);
  double value = parse_probe_float(figure.substr(0, last)).value_or(0.0);
  // A unit other than G or K counts as MB: "2.00G" becomes 2048, "512.00M" stays 512.
  if (unit == "G") value *= 1024;
  else if (unit == "K") value *= 0.0009765625;
  return saturating_u64(value);
}

InterfaceBytes parse_netstat_link_rows(std::string_view text) {
  InterfaceBytes out;
  auto lines = probe_lines(text);
  if (lines.empty()) return out;
  auto header = probe_words(lines[0]);
  auto ib = std::find(header.begin(), header.end(), "Ibytes");
  auto ob = std::find(header.begin(), header.end(), "Obytes");
  if (ib == header.end() || ob == header.end()) return out;
  // Distances are counted from the end of the header. If "Ibytes" is the 7th of 11 names, the
  // distance is 5; a row of 10 words without an address then reads its 6th word, still the input
  // bytes.
  const std::size_t in_from_end = static_cast<std::size_t>(header.end() - ib);
  const std::size_t out_from_end = static_cast<std::size_t>(header.end() - ob);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // An interface has further rows for its network addresses; the link row alone is taken, so
    // that it is counted once.
    if (lines[i].find("<Link#") == std::string_view::npos) continue;
    auto w = probe_words(lines[i]);
    if (w.size() < std::max(in_from_end, out_from_end)) continue;
    auto rx = parse_probe_unsigned(w[w.size() - in_from_end]);
    auto tx = parse_probe_unsigned(w[w.size() - out_from_end]);
    if (!rx || !tx) continue;
    std::string_view name = w[0];
    while (name.ends_with('*')) name.remove_suffix(1);
    out[std::string(name)] = {*rx, *tx};
  }
  return out;
}

HostStatus parse_bsd_status(const StatusSections& s, std::string_view kind) {
  const bool darwin = kind == "darwin";
  HostStatus status;
  status.os = bsd_os(s, kind, darwin);
  // Taken as 1 when the count cannot be read.
  const std::uint32_t cores = parse_loose_u32(probe_first_line(s.get("nproc"))).value_or(1);
  status.load = bsd_load(s.get("loadavg"));
  status.cpu = bsd_cpu(s, cores, darwin);
  status.mem = bsd_mem(s, darwin);
  status.disks = parse_disk_table(s.get("df"), std::nullopt);

  const InterfaceBytes first = parse_netstat_link_rows(s.get("net1"));
  const InterfaceBytes second = parse_netstat_link_rows(s.get("net2"));
  std::vector<Net> nets;
  // The samples are taken to be 1.0 second apart, which rests on the script's pause between "net1"
  // and "net2".
  auto it = second.begin();
  while (auto net = next_bsd_net_rate(it, second, first, 1.0)) nets.push_back(std::move(*net));
  status.net = trim_net_list(std::move(nets));

  status.top_cpu = parse_proc_table(s.get("pscpu"));
  status.top_mem = parse_proc_table(s.get("psmem"));
  status.proc_states = parse_proc_states(s.get("procs"));
  status.ports = bsd_ports(s, darwin);
  status.containers = parse_container_list(s.get("docker"));
  return status;
}

}  // namespace pelk
