/*
 * Turns the text printed by remote commands into numbers and records. The loose number readers
 * strip decoration in one shared step and then hand over to the probe_text parsers; the table
 * readers split lines into words, check the word count and convert columns through those same
 * readers. A row without its key columns is skipped, while a lesser column falls back to a
 * default. Nothing is kept between calls, so the functions can be called in any order.
 */
#include "engine/probe/parse_helpers.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "engine/probe/probe_text.h"

namespace pelk {
namespace {

std::string_view loose_core(std::string_view text) {
  // Percent signs go before dots, so "7.%" is reduced to "7".
  text = probe_trim(text);
  while (text.ends_with('%')) text.remove_suffix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// True for empty text too, because all_of holds on an empty range.
bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The ps elapsed column: plain seconds, or [[days-]hours:]minutes:seconds.
std::uint64_t parse_elapsed(std::string_view e) {
  if (auto secs = parse_probe_unsigned(e)) return *secs;
  std::uint64_t days = 0;
  std::string_view rest = e;
  // "2-13:14:15" gives 2 days and the rest "13:14:15", in total 2 * 86400 + 13 * 3600 + 14 * 60 +
  // 15 = 220455 seconds.
  if (std::size_t dash = e.find('-'); dash != std::string_view::npos) {
    days = parse_probe_unsigned(e.substr(0, dash)).value_or(0);
    rest = e.substr(dash + 1);
  }
  std::vector<std::uint64_t> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = rest.find(':', start);
    std::string_view piece = rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (auto n = parse_probe_unsigned(piece)) pieces.push_back(*n);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::uint64_t clock = 0;
  // The number of pieces decides the unit of the first one: "14:15" is 14 * 60 + 15 = 855. With no
  // piece or more than three, the clock part stays 0 and only the days count.
  if (pieces.size() == 3) clock = pieces[0] * 3600 + pieces[1] * 60 + pieces[2];
  else if (pieces.size() == 2) clock = pieces[0] * 60 + pieces[1];
  else if (pieces.size() == 1) clock = pieces[0];
  return days * 86400 + clock;
}

}  // namespace

std::optional<double> parse_loose_f64(std::string_view text) { return parse_probe_float(loose_core(text)); }

std::optional<std::uint32_t> parse_loose_u32(std::string_view text) {
  auto n = parse_probe_unsigned(loose_core(text), UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> parse_loose_u64(std::string_view text) { return parse_probe_unsigned(loose_core(text)); }

std::vector<std::uint64_t> parse_counter_line(std::string_view line) {
  std::vector<std::uint64_t> out;
  auto words = probe_words(line);
  for (std::size_t i = 1; i < words.size(); ++i) {
    // A word that does not read leaves no gap, so an index into the result is not a column number
    // of the line.
    if (auto n = parse_probe_unsigned(words[i])) out.push_back(*n);
  }
  return out;
}

bool is_partition_name(std::string_view name) {
  for (std::string_view prefix : {"sd", "vd", "xvd", "hd"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    // Walks back over the trailing digits: "sda12" splits into "a" and "12". A whole disk such as
    // "sda" ends with an empty tail and is not a partition.
    std::size_t split = rest.size();
    while (split > 0 && rest[split - 1] >= '0' && rest[split - 1] <= '9') --split;
    std::string_view head = rest.substr(0, split);
    std::string_view tail = rest.substr(split);
    if (head.empty() || tail.empty()) continue;
    if (std::all_of(head.begin(), head.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return true;
  }
  if (name.starts_with("nvme") || name.starts_with("mmcblk")) {
    std::size_t p = name.rfind('p');
    // "nvme0n1p2" leaves "2" after its last 'p', while "nvme0n1" and "mmcblk0" contain no 'p' at
    // all.
    return p != std::string_view::npos && all_ascii_digits(name.substr(p + 1));
  }
  return false;
}

bool is_virtual_block_device(std::string_view name) {
  for (std::string_view prefix : {"loop", "ram", "zram", "sr", "fd"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<Net> trim_net_list(std::vector<Net> nets) {
  static constexpr std::array<std::string_view, 10> kVirtual = {"veth", "br-",     "docker", "virbr", "cali",
                                                                "flannel", "cni", "lxc",    "vnet",  "tap"};
  std::erase_if(nets, [](const Net& n) {
    bool is_virtual = std::any_of(kVirtual.begin(), kVirtual.end(), [&](auto p) { return n.iface.starts_with(p); });
    // The negated comparison also drops a virtual interface whose rate is NaN. Interfaces without
    // a listed prefix stay, however quiet they are.
    return is_virtual && !(n.rx_kbs + n.tx_kbs >= 10.0);
  });
  std::stable_sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) {
    const double sa = a.rx_kbs + a.tx_kbs;
    const double sb = b.rx_kbs + b.tx_kbs;
    if (sa > sb) return true;
    if (sb > sa) return false;
    return a.iface < b.iface;  // equal or not comparable
  });
  // Has to follow the sort, so that the entries cut off are the ones with the least traffic.
  if (nets.size() > 8) nets.resize(8);
  return nets;
}

void read_uname_words(std::string_view text, OsInfo& os) {
  auto words = probe_words(text);
  // Word 0 is the system name and is passed over. A missing word assigns nothing, so the field
  // keeps what the caller had in it.
  if (words.size() > 1) os.hostname = std::string(words[1]);
  if (words.size() > 2) os.kernel = std::string(words[2]);
  if (words.size() > 3) os.arch = std::string(words[3]);
}

std::vector<Disk> parse_disk_table(std::string_view blocks, std::optional<std::string_view> inodes) {
  std::map<std::string, double, std::less<>> inode_use;
  if (inodes) {
    auto lines = probe_lines(*inodes);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto w = probe_words(lines[i]);
      if (w.size() < 6) continue;
      // The key is the mount point joined from word 5 on, exactly as d.mount is built below, so
      // mounts containing spaces still match.
      if (auto pct = parse_loose_f64(w[4])) inode_use[join_probe_words(w, 5)] = *pct;
    }
  }
  std::vector<Disk> out;
  for (std::string_view line : probe_lines(blocks)) {
    auto w = probe_words(line);
    if (w.size() < 6 || w[0] == "Filesystem") continue;
    auto size = parse_loose_f64(w[1]);
    auto used = parse_loose_f64(w[2]);
    auto avail = parse_loose_f64(w[3]);
    // The negated test rejects a zero size as well as NaN.
    if (!size || !used || !avail || !(*size > 0)) continue;
    Disk d;
    d.mount = join_probe_words(w, 5);
    d.fs = std::string(w[0]);
    if (auto pct = parse_loose_f64(w[4])) {
      d.used_pct = *pct;
    } else {
      const double sum = *used + *avail;
      // Measured against used plus available, not against size: size 100, used 60 and available 20
      // give 75, not 60. A zero sum gives 0 instead of a division by zero.
      d.used_pct = sum > 0 ? *used * 100.0 / sum : 0.0;
    }
    if (auto it = inode_use.find(d.mount); it != inode_use.end()) d.inodes_used_pct = it->second;
    // KiB to GiB: 52428800 / 1048576 = 50.0.
    d.size_gb = round1(*size / 1048576.0);
    d.used_gb = round1(*used / 1048576.0);
    d.avail_gb = round1(*avail / 1048576.0);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Proc> parse_proc_table(std::string_view text) {
  std::vector<Proc> out;
  auto lines = probe_lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto w = probe_words(lines[i]);
    if (w.size() < 8) continue;
    auto pid = parse_loose_u32(w[0]);
    // The pid is the one column a row cannot do without; unreadable figures become 0.
    if (!pid) continue;
    Proc p;
    p.pid = *pid;
    p.user = std::string(w[1]);
    p.cpu_pct = parse_loose_f64(w[2]).value_or(0);
    p.mem_pct = parse_loose_f64(w[3]).value_or(0);
    auto rss = parse_loose_f64(w[4]);
    p.rss_mb = rss ? round1(*rss / 1024.0) : 0;
    p.elapsed_secs = parse_elapsed(w[5]);
    p.stat = std::string(w[6]);
    // The command comes last in the table because it may contain spaces; the words from 7 on
    // belong to it.
    p.command = join_probe_words(w, 7);
    out.push_back(std::move(p));
  }
  return out;
}

ProcStates parse_proc_states(std::string_view text) {
  ProcStates out;
  for (std::string_view line : probe_lines(text)) {
    auto w = probe_words(line);
    if (w.size() != 2) continue;
    // If a state appears twice, the later count replaces the earlier one.
    if (auto count = parse_loose_u64(w[0])) out[std::string(w[1])] = *count;
  }
  return out;
}

std::vector<Container> parse_container_list(std::string_view text) {
  std::vector<Container> out;
  for (std::string_view line : probe_lines(text)) {
    std::size_t first = line.find('|');
    if (first == std::string_view::npos) continue;
    // Only the first two bars separate fields, so a further '|' stays in the image text.
    std::size_t second = line.find('|', first + 1);
    if (second == std::string_view::npos) continue;
    out.push_back(Container{.name = std::string(line.substr(0, first)),
                            .status = std::string(line.substr(first + 1, second - first - 1)),
                            .image = std::string(line.substr(second + 1))});
  }
  return out;
}

}  // namespace pelk
