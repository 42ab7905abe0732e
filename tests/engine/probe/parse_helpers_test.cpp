// The lenient readers of probe output: loose numbers, counter lines, device and interface names,
// and the df, ps, uniq -c and docker tables.
#include "engine/probe/parse_helpers.h"

#include <gtest/gtest.h>

#include "engine/probe/probe_text.h"

namespace pelk {
namespace {

// Hands short texts to the probe readers and checks what they keep. The number readers return
// nothing for text they can't take whole, and the table readers skip a bad line and go on, so one
// odd row never costs the rest. Tables build on the line and word splitters tested at the end, and
// fill values such as percentages through the same tolerant approach. Sizes and rates are rounded
// to one decimal, which the expected values reflect.
TEST(ProbeNumbers, LooseReadersTrimPercentAndPoint) {
  struct Case {
    const char* text;
    std::optional<double> f64;
    std::optional<std::uint32_t> u32;
  };
  // A final percent sign is taken off before a final point, so "7." reads as 7 but "5%." fails.
  // The integer reader wants digits only: 8.5 is refused, not cut, and so is 1e3 although its
  // value is whole. 4294967295 is the largest 32-bit value, and one more gives nothing instead of
  // wrapping to 0.
  const Case cases[] = {
      {"12.5%", 12.5, std::nullopt}, {"7.", 7.0, 7u},        {"45%", 45.0, 45u},       {" 3 ", 3.0, 3u},
      {"5%.", std::nullopt, std::nullopt},                   {"%", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"+8", 8.0, 8u},     {"-8", -8.0, std::nullopt},
      {"+", std::nullopt, std::nullopt}, {"8.5", 8.5, std::nullopt},
      {"4294967296", 4294967296.0, std::nullopt},           {"4294967295", 4294967295.0, 4294967295u},
      {"1e3", 1000.0, std::nullopt},   {"1 2", std::nullopt, std::nullopt},
      {"2.5E-1", 0.25, std::nullopt},  {"-0.5", -0.5, std::nullopt},
      // Digits come first: no special values, no bare fraction, no bare exponent.
      {"nan", std::nullopt, std::nullopt}, {"inf", std::nullopt, std::nullopt},
      {"infinity", std::nullopt, std::nullopt}, {"-inf", std::nullopt, std::nullopt},
      {".5", std::nullopt, std::nullopt}, {"e5", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt}, {"1e+", std::nullopt, std::nullopt},
      {"0x1p3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loose_f64(c.text), c.f64);
    EXPECT_EQ(parse_loose_u32(c.text), c.u32);
  }
  EXPECT_EQ(parse_loose_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_loose_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(round1(0.05), 0.1);
  // Halves round away from zero: -2.5 tenths become -3. Rounding to even would give -0.2.
  EXPECT_EQ(round1(-0.25), -0.3);
  EXPECT_EQ(round1(84.96), 85.0);
}

TEST(ProbeNumbers, CounterLineKeepsUnsignedWordsAfterTheLabel) {
  // The first word is dropped as the label. A word that is no unsigned number is skipped and does
  // not end the line, so later values move up one place.
  EXPECT_EQ(parse_counter_line("cpu 10 x 20"), (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(parse_counter_line("cpu  1\t2 -3 4.0 +5"), (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_TRUE(parse_counter_line("").empty());
}

TEST(ProbeNames, PartitionsAndVirtualDevices) {
  // Names whose disk part ends in a digit mark a partition with p, and that p is enough even
  // without a number after it.
  for (const char* name : {"sda1", "vdb2", "xvda1", "hda1", "nvme0n1p1", "mmcblk0p1", "nvme0n1p"}) {
    EXPECT_TRUE(is_partition_name(name)) << name;
  }
  // nvme0n1 and mmcblk0 end in digits but are whole disks. sd1 lacks the disk letter, and sdA1 has
  // it in upper case.
  for (const char* name : {"sd1", "sda", "nvme0n1", "mmcblk0", "sdA1", "dm-0", "md0", "vda"}) {
    EXPECT_FALSE(is_partition_name(name)) << name;
  }
  // dm-0 is not counted as virtual, which is why the Linux disk report lists it.
  for (const char* name : {"loop0", "ram1", "zram0", "sr0", "fd0"}) EXPECT_TRUE(is_virtual_block_device(name)) << name;
  for (const char* name : {"sda", "nvme0n1", "dm-0"}) EXPECT_FALSE(is_virtual_block_device(name)) << name;
}

Net net(std::string iface, double rx, double tx = 0) { return Net{.iface = std::move(iface), .rx_kbs = rx, .tx_kbs = tx}; }

TEST(ProbeNetList, DropsQuietVirtualInterfacesOrdersAndCaps) {
  // Both directions are added up: docker0 with 6 + 6 stays, while veth1 with 9.9 goes. A physical
  // interface such as eth1 stays even at 0.
  auto kept = trim_net_list({net("docker0", 6, 6), net("veth1", 9.9), net("eth1", 0), net("br-x", 0)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].iface, "docker0");
  EXPECT_EQ(kept[1].iface, "eth1");

  std::vector<Net> busy;
  for (int i = 0; i < 12; ++i) busy.push_back(net("eth" + std::to_string(i), i));
  busy.push_back(net("b", 5));  // same traffic as eth5: name order
  auto top = trim_net_list(busy);
  // Thirteen interfaces are cut to the eight busiest. eth11 down to eth6 take the first six
  // places, and the tie at 5 fills the last two.
  ASSERT_EQ(top.size(), 8u);
  EXPECT_EQ(top[0].iface, "eth11");
  EXPECT_EQ(top[6].iface, "b");
  EXPECT_EQ(top[7].iface, "eth5");
}

TEST(ProbeTables, DiskTable) {
  // A device with 0 blocks is left out, and so are the header and the short line. An unreadable
  // percentage does not lose the row, since it can be worked out from the other columns.
  const std::string blocks =
      "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
      "/dev/sda1        103081248  51540624  46283476      53% /\n"
      "/dev/sdb1          2097152   1048576   1048576       x% /mnt/my disk\n"
      "none                     0         0         0       0% /empty\n"
      "/dev/sdc1          1048576         0         0        ? /zero\n"
      "short line\n";
  const std::string inodes =
      "Filesystem     Inodes  IUsed   IFree IUse% Mounted on\n"
      "/dev/sda1     6553600 300000 6253600    5% /\n"
      "/dev/sda1     6553600 300000 6253600   91% /\n";
  auto disks = parse_disk_table(blocks, std::string_view(inodes));
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[0].fs, "/dev/sda1");
  // 1024-byte blocks over 1048576: 103081248 gives 98.31, rounded to 98.3.
  EXPECT_EQ(disks[0].size_gb, 98.3);
  EXPECT_EQ(disks[0].used_gb, 49.2);
  EXPECT_EQ(disks[0].avail_gb, 44.1);
  EXPECT_EQ(disks[0].used_pct, 53.0);
  EXPECT_EQ(disks[0].inodes_used_pct, 91.0);  // the later line of the mount wins
  // Every word from the sixth on belongs to the mount point, so a space in it survives.
  EXPECT_EQ(disks[1].mount, "/mnt/my disk");
  EXPECT_EQ(disks[1].used_pct, 50.0);  // from used and available
  EXPECT_EQ(disks[1].inodes_used_pct, std::nullopt);
  EXPECT_EQ(disks[2].used_pct, 0.0);  // nothing used, nothing available
}

TEST(ProbeTables, ProcTableElapsedForms) {
  // Eight columns are needed and the first must be a number, which removes the header, the
  // seven-word line and the line that starts with "pid".
  const std::string text =
      "  PID USER     %CPU %MEM   RSS ELAPSED STAT COMMAND\n"
      "    1 root      0.0  0.1  2048    3600 Ss   systemd\n"
      "   42 www      12.5  1.5 10240   05:02 S    nginx worker process\n"
      "   43 www       0.0  0.0     0 01:00:00 S   a\n"
      "   44 db        1.0  2.0  1024 2-03:04:05 R  postgres\n"
      "   45 only seven words here x\n"
      "  pid user 1 1 1 1 S cmd\n";
  auto procs = parse_proc_table(text);
  ASSERT_EQ(procs.size(), 4u);
  // A plain number is already in seconds; the forms with colons are added up from the right, so
  // 05:02 is 5 * 60 + 2 = 302.
  EXPECT_EQ(procs[0].elapsed_secs, 3600u);
  EXPECT_EQ(procs[0].rss_mb, 2.0);
  EXPECT_EQ(procs[1].elapsed_secs, 302u);
  // The command is the rest of the line, spaces included.
  EXPECT_EQ(procs[1].command, "nginx worker process");
  EXPECT_EQ(procs[1].cpu_pct, 12.5);
  EXPECT_EQ(procs[2].elapsed_secs, 3600u);
  EXPECT_EQ(procs[3].elapsed_secs, 2u * 86400 + 3 * 3600 + 4 * 60 + 5);
  EXPECT_EQ(procs[3].stat, "R");
}

TEST(ProbeTables, StatesAndContainers) {
  // A line must be exactly a count and a state. The second S replaces the first, giving 4 and not
  // 16.
  auto states = parse_proc_states("   12 S\n    1 R\n 3 D x\n  x Z\n    4 S\n");
  EXPECT_EQ(states, (ProcStates{{"S", 4}, {"R", 1}}));

  // Splits at the first two bars only, so a third stays in the image. Two fields are too few, but
  // three empty ones still make a container.
  auto containers = parse_container_list("web|Up 2 hours (healthy)|nginx:1.25\na|b\na|b|c|d\n||\n");
  ASSERT_EQ(containers.size(), 3u);
  EXPECT_EQ(containers[0], (Container{"web", "Up 2 hours (healthy)", "nginx:1.25"}));
  EXPECT_EQ(containers[1].image, "c|d");
  EXPECT_EQ(containers[2], (Container{"", "", ""}));
}

TEST(ProbeText, LinesAndWords) {
  // The carriage return goes with the line break. An empty line in the middle is kept, while a
  // final line break adds none.
  EXPECT_EQ(probe_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(probe_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(probe_lines("").empty());
  // The no-break space is two bytes in UTF-8 and separates words too, so splitting on ASCII blanks
  // alone would leave c and d joined.
  EXPECT_EQ(probe_words(" a\tb\r c\u00a0d "), (std::vector<std::string_view>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace pelk
