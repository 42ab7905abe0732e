/*
 * Turns raw sampling output into performance samples. For the counter-based systems the text is
 * cut into blocks, each block is read into a set of raw values, and every reading after the first
 * is compared with the one before it; load and memory come from the later reading alone. The first
 * reading yields no sample but sets the zero of the time axis. The top reader instead fills one
 * sample at a time while walking the lines, since top has already worked out the percentages.
 */
#include "engine/probe/perf/perf_parsers.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "engine/probe/parse_helpers.h"
#include "engine/probe/probe_text.h"

namespace pelk {
namespace {

// The raw values of one block. An empty cpu list or an absent mem key leaves the metrics built on
// it unset. Each disk holds sectors read, sectors written and milliseconds spent on I/O; rx and tx
// are byte totals over the interfaces other than loopback.
struct LinuxReading {
  double time = 0;
  std::optional<double> load;
  std::vector<std::uint64_t> cpu;
  std::map<std::string, std::uint64_t, std::less<>> mem;
  std::map<std::string, std::array<std::uint64_t, 3>, std::less<>> disks;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

struct BsdReading {
  double time = 0;
  std::optional<double> load;
  std::vector<std::uint64_t> cp;
  std::optional<double> mem_used_pct;
};

// The readings: the pieces after each "@@sample\n", each with its time stamp line and the rest.
struct Block {
  double time = 0;
  // Views, not copies: the sampled text must outlive the block.
  std::vector<std::string_view> lines;
};
std::vector<Block> sample_blocks(std::string_view text) {
  constexpr std::string_view kMarker = "@@sample\n";
  std::vector<Block> out;
  // Text before the first marker, such as a login banner, is ignored.
  std::size_t at = text.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kMarker.size();
    const std::size_t next = text.find(kMarker, start);
    std::string_view piece = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    auto lines = probe_lines(piece);
    Block block;
    if (!lines.empty()) {
      block.time = parse_probe_float(probe_trim(lines[0])).value_or(0.0);
      block.lines.assign(lines.begin() + 1, lines.end());
    }
    // A block without lines is kept too, with time 0 and no values.
    out.push_back(std::move(block));
    at = next;
  }
  return out;
}

std::vector<std::uint64_t> unsigned_words(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::string_view w : probe_words(text)) {
    if (auto n = parse_probe_unsigned(w)) out.push_back(*n);
  }
  return out;
}

std::optional<double> load_value(std::string_view rest) { return parse_probe_float(probe_trim(rest)); }

LinuxReading read_linux_block(const Block& block) {
  LinuxReading r;
  r.time = block.time;
  for (std::string_view line : block.lines) {
    // The closing "@@end" lands in the last block, because the text is split only at sample
    // markers.
    if (line.starts_with("@@")) break;
    // The trailing space keeps per-core lines such as "cpu0" from matching.
    if (line.starts_with("cpu ")) {
      r.cpu = unsigned_words(line.substr(4));
    } else if (line.starts_with("load ")) {
      r.load = load_value(line.substr(5));
    } else if (line.starts_with("net ")) {
      std::string_view rest = line.substr(4);
      // Split at the colon, not at blanks, since the first counter may follow the name directly,
      // as in "eth0:123".
      std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      if (probe_trim(rest.substr(0, colon)) == "lo") continue;
      auto values = unsigned_words(rest.substr(colon + 1));
      // /proc/net/dev lists eight receive columns and then the transmit ones, so index 0 is bytes
      // received and index 8 bytes sent.
      if (values.size() >= 9) {
        r.rx += values[0];
        r.tx += values[8];
      }
    } else if (line.starts_with("disk ")) {
      auto w = probe_words(line.substr(5));
      // Three identifying words and eleven counters make 14; the size test must come first because
      // it guards w[2] and the indexes below.
      if (w.size() < 14 || is_virtual_block_device(w[2])) continue;
      auto at = [&](std::size_t i) { return parse_probe_unsigned(w[i]).value_or(0); };
      r.disks[std::string(w[2])] = {at(5), at(9), at(12)};
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Anything else with a colon is taken as a meminfo line, "MemTotal: 16384 kB" giving 16384.
      // This branch must stay last, as net lines contain a colon too.
      auto words = probe_words(line.substr(colon + 1));
      if (words.empty()) continue;
      if (auto n = parse_probe_unsigned(words[0])) r.mem[std::string(line.substr(0, colon))] = *n;
    }
  }
  return r;
}

std::optional<std::uint64_t> mem_key(const LinuxReading& r, std::string_view key) {
  auto it = r.mem.find(key);
  if (it == r.mem.end()) return std::nullopt;
  return it->second;
}

bool is_stacked_device(std::string_view name) {
  return name.starts_with("dm-") || name.starts_with("md") || name.starts_with("drbd") || name.starts_with("bcache");
}

PerfSample linux_sample(const LinuxReading& prev, const LinuxReading& cur, double first_time) {
  PerfSample s;
  s.t = round1(cur.time - first_time);
  // The floor avoids a division by zero when two time stamps are equal or run backwards.
  const double dt = std::max(cur.time - prev.time, 0.001);
  auto d = [](std::uint64_t a, std::uint64_t b) { return static_cast<double>(counter_delta(a, b)); };

  // The order is user, nice, system, idle, iowait, irq, softirq, steal. Guest time follows but is
  // already counted within user, so it is left out of the total.
  if (prev.cpu.size() >= 8 && cur.cpu.size() >= 8) {
    std::array<double, 8> delta{};
    double total = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      delta[i] = d(prev.cpu[i], cur.cpu[i]);
      total += delta[i];
    }
    if (total > 0) {
      // Waiting for I/O counts as not busy: a total of 400 with idle 300 and iowait 20 gives 80 *
      // 100 / 400 = 20.0.
      s.cpu_pct = round1((total - delta[3] - delta[4]) * 100.0 / total);
      s.iowait_pct = round1(delta[4] * 100.0 / total);
      s.steal_pct = round1(delta[7] * 100.0 / total);
    }
  }
  auto total = mem_key(cur, "MemTotal");
  auto available = mem_key(cur, "MemAvailable");
  if (total && available) {
    // Guarded because an unsigned subtraction below zero would wrap to a huge number.
    const double used = static_cast<double>(*total > *available ? *total - *available : 0);
    s.mem_used_pct = round1(used * 100.0 / static_cast<double>(*total == 0 ? 1 : *total));
  }
  auto swap_total = mem_key(cur, "SwapTotal");
  auto swap_free = mem_key(cur, "SwapFree");
  if (swap_total && swap_free) {
    s.swap_used_mb = round1(static_cast<double>(*swap_total > *swap_free ? *swap_total - *swap_free : 0) / 1024.0);
  }
  s.load1 = cur.load;
  s.net_rx_kbs = round1(d(prev.rx, cur.rx) / 1024.0 / dt);
  s.net_tx_kbs = round1(d(prev.tx, cur.tx) / 1024.0 / dt);

  double read = 0, write = 0, busiest = 0;
  if (!prev.disks.empty()) {
    for (const auto& [name, now] : cur.disks) {
      // A partition's traffic is already part of its whole disk's counters.
      if (is_partition_name(name)) continue;
      auto before = prev.disks.find(name);
      // A device that appeared between the readings has no baseline; its entire count would
      // otherwise look like the traffic of one interval.
      if (before == prev.disks.end()) continue;
      const auto& was = before->second;
      // Stacked devices pass their I/O on to the disks below, so adding their throughput would
      // count it twice. They still compete for the busiest device.
      if (!is_stacked_device(name)) {
        // Sectors here are 512 bytes: 4096 of them in 2 seconds are 1024 KiB/s.
        read += d(was[0], now[0]) * 512.0 / 1024.0 / dt;
        write += d(was[1], now[1]) * 512.0 / 1024.0 / dt;
      }
      // Busy milliseconds over elapsed ones: 1500 in 2 seconds is 75. The cap absorbs small
      // mismatches between the time stamp and the counters.
      busiest = std::max(busiest, std::min(d(was[2], now[2]) / (dt * 1000.0) * 100.0, 100.0));
    }
  }
  s.disk_read_kbs = round1(read);
  s.disk_write_kbs = round1(write);
  s.disk_util_max_pct = round1(busiest);
  return s;
}

BsdReading read_bsd_block(const Block& block) {
  BsdReading r;
  r.time = block.time;
  for (std::string_view line : block.lines) {
    if (line.starts_with("cp ")) {
      r.cp = unsigned_words(line.substr(3));
    } else if (line.starts_with("load ")) {
      r.load = load_value(line.substr(5));
    } else if (line.starts_with("mem ")) {
      std::vector<double> figures;
      for (std::string_view w : probe_words(line.substr(4))) {
        if (auto v = parse_probe_float(w)) figures.push_back(*v);
      }
      // The script prints page size, physical bytes, free pages and inactive pages. With 4096,
      // 4096000, 200 and 50 the unused part is 25 percent, so 75.0 is used. If a value is missing
      // the positions no longer hold, hence the exact count.
      if (figures.size() == 4 && figures[1] > 0) {
        r.mem_used_pct = round1(100.0 - (figures[2] + figures[3]) * figures[0] * 100.0 / figures[1]);
      }
    }
  }
  return r;
}

}  // namespace

std::vector<PerfSample> parse_linux_perf_output(std::string_view text) {
  std::vector<LinuxReading> readings;
  for (const Block& block : sample_blocks(text)) readings.push_back(read_linux_block(block));
  std::vector<PerfSample> out;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    out.push_back(linux_sample(readings[i - 1], readings[i], readings[0].time));
  }
  return out;
}

std::vector<PerfSample> parse_bsd_perf_output(std::string_view text) {
  std::vector<BsdReading> readings;
  for (const Block& block : sample_blocks(text)) readings.push_back(read_bsd_block(block));
  std::vector<PerfSample> out;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const BsdReading& prev = readings[i - 1];
    const BsdReading& cur = readings[i];
    PerfSample s;
    s.t = cur.time - readings[0].time;
    // kern.cp_time is user, nice, system, interrupt, idle, so idle is at index 4 here and not at 3
    // as on Linux.
    if (prev.cp.size() >= 5 && cur.cp.size() >= 5) {
      double delta[5];
      double total = 0;
      for (std::size_t k = 0; k < 5; ++k) {
        delta[k] = static_cast<double>(counter_delta(prev.cp[k], cur.cp[k]));
        total += delta[k];
      }
      if (total > 0) s.cpu_pct = round1((total - delta[4]) * 100.0 / total);
    }
    s.mem_used_pct = cur.mem_used_pct;
    s.load1 = cur.load;
    out.push_back(s);
  }
  return out;
}

std::vector<PerfSample> parse_top_perf_output(std::string_view text, double step) {
  std::vector<PerfSample> out;
  std::optional<PerfSample> building;
  for (std::string_view line : probe_lines(text)) {
    if (line.starts_with("Processes:")) {
      if (building) out.push_back(*building);
      building = PerfSample{};
      // Computed after the previous block is stored: with step 2 the blocks get 0, 2, 4.
      building->t = step * static_cast<double>(out.size());
      continue;
    }
    if (!building) continue;
    if (line.starts_with("Load Avg:")) {
      std::string_view rest = line.substr(9);
      building->load1 = parse_probe_float(probe_trim(rest.substr(0, rest.find(','))));
    } else if (line.starts_with("CPU usage:")) {
      building->cpu_pct.reset();
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = line.find(',', start);
        std::string_view part = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (part.find("idle") != std::string_view::npos) {
          for (std::string_view w : probe_words(part)) {
            if (!w.ends_with('%')) continue;
            // "84.21% idle" gives 100 - 84.21, rounded to 15.8. Without an idle part the value
            // stays unset.
            if (auto idle = parse_loose_f64(w)) building->cpu_pct = round1(100.0 - *idle);
            break;
          }
          break;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  if (building) out.push_back(*building);
  // Done last because the times above derive from out.size(); with step 2 the remaining series
  // starts at 2. A lone block is kept, so short output still gives a sample.
  if (out.size() >= 2) out.erase(out.begin());
  return out;
}

}  // namespace pelk
