// The BSD and macOS status script as sent, and its reader over sample outputs written in the
// formats these systems print (FreeBSD sysctl, netstat -ibn, sockstat; macOS sw_vers, top,
// vm_stat, vm.swapusage, lsof).
#include "engine/probe/bsd/bsd_status.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/probe/probe_test_util.h"

namespace pelk {
namespace {

using test::sections;

// Pins the script byte for byte, so any edit to it must update the size, the newline count and the
// hash together. The first two give a quicker hint than the hash about what changed. The last
// check shows that __TOP1__ is still unfilled in the constant.
TEST(BsdStatusScript, IsTheExactWireText) {
  EXPECT_EQ(kBsdStatusScript.size(), 1731u);
  EXPECT_EQ(std::count(kBsdStatusScript.begin(), kBsdStatusScript.end(), '\n'), 38);
  EXPECT_EQ(test::sha256_hex(kBsdStatusScript), "e0dbd37cecec58208e81996b37f10ce63d203bfb5c0a4c10dd40c580e75467f8");
  EXPECT_NE(kBsdStatusScript.find("echo @@pscpu; ps -axo pid,user,pcpu,pmem,rss,etime,stat,comm -r 2>/dev/null | head -n "
                                  "__TOP1__\n"),
            std::string_view::npos);
}

// First of two samples. The second em0 row is for a network address and has "-" in some columns,
// so only the <Link#n> rows can be used. tun0* has a star and no address, which leaves its row one
// word short. The -1 in bad0 does not fit an unsigned count and drops the row.
const std::string kNetstat1 =
    "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
    "em0    1500 <Link#1>      08:00:27:aa:bb:cc   120000     0     0   10485760    90000     0    2097152     0\n"
    "em0       - 10.0.2.0/24   10.0.2.15           100000     -     -    9000000    80000     -    2000000     -\n"
    "lo0   16384 <Link#2>      lo0                    500     0     0     100000      500     0     100000     0\n"
    "tun0*  1500 <Link#3>                              10     0     0    1048576       10     0          0     0\n"
    "bad0   1500 <Link#4>      x                        1     0     0         -1        1     0          1     0\n";
// Second sample: em0 has received 1048576 bytes more and sent nothing new. new0 has no earlier
// reading to compare with, and idle0 is unchanged in neither list because it appears only here,
// with just 1000 bytes each way.
const std::string kNetstat2 =
    "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
    "em0    1500 <Link#1>      08:00:27:aa:bb:cc   121000     0     0   11534336    91000     0    2097152     0\n"
    "lo0   16384 <Link#2>      lo0                    600     0     0     200000      600     0     200000     0\n"
    "tun0*  1500 <Link#3>                              10     0     0    1048576       10     0          0     0\n"
    "new0   1500 <Link#5>      aa:bb                   10     0     0    2097152       10     0          0     0\n"
    "idle0  1500 <Link#6>      aa:bb                   10     0     0       1000       10     0       1000     0\n";

// The two ELAPSED values cover both forms, with and without a leading day count. The same table
// serves as the CPU and the memory list.
const std::string kFreeBsdPs =
    "  PID USER     %CPU %MEM    RSS    ELAPSED STAT COMMAND\n"
    "  812 root      3.0  0.5  20480   03:12:45 Ss   sshd\n"
    "   11 root    100.0  0.0     16 1-02:03:04 RNL  idle\n";

// Feeds one full set of sections through the parser, with flawed rows mixed in, so that the checks
// cover both what is read and what is left out.
TEST(BsdStatusParse, FreeBsdSample) {
  auto s = parse_bsd_status(
      sections({{"uname", "FreeBSD web1 14.1-RELEASE amd64\n"},
                {"osrel", "14.1-RELEASE-p3\n"},
                {"boottime", "{ sec = 1700000000, usec = 123456 } Tue Nov 14 22:13:20 2023\n"},
                {"now", "1700003600\n"},
                {"nproc", "8\n"},
                {"loadavg", "{ 0.52 0.41 0.30 }\n"},
                {"net1", kNetstat1},
                {"cp1", "100 0 50 0 850\n"},
                {"cp2", "200 0 100 0 1650\n"},
                {"net2", kNetstat2},
                {"mem", "4096\n8589934592\n"},
                {"bsdmem", "262144\n262144\n\n"},
                {"swapinfo", "/dev/ada0p3   2097152   524288  1572864    25%\n"},
                {"df", "Filesystem 1024-blocks Used Avail Capacity Mounted on\n"
                       "/dev/ada0p2 20971520 10485760 10485760 50% /\n"},
                {"pscpu", kFreeBsdPs},
                {"psmem", kFreeBsdPs},
                {"procs", "  40 S\n   2 R\n   1 Z\n"},
                {"sockstat", "root     sshd       812   3  tcp6   *:22                  *:*\n"
                             "root     sshd       812   4  tcp4   *:22                  *:*\n"
                             "www      nginx      900   6  tcp4   127.0.0.1:8080        *:*\n"
                             "www      nginx      900   7  tcp4   *:http                *:*\n"
                             "short line\n"},
                {"docker", ""}}),
      "freebsd");
  // Uptime is now minus the boot second, 1700003600 - 1700000000 = 3600; the usec part plays no
  // role. The name takes the patched release from osrel, while the kernel field keeps the one from
  // uname.
  EXPECT_EQ(s.os, (OsInfo{.kind = "freebsd", .name = "FreeBSD 14.1-RELEASE-p3", .kernel = "14.1-RELEASE",
                          .arch = "amd64", .hostname = "web1", .uptime_secs = 3600}));
  ASSERT_TRUE(s.cpu);
  // The counters grow by 100, 0, 50, 0 and 800, in all 950. User is 100/950 = 10.5, system 50/950
  // = 5.3 and idle 800/950 = 84.2; usage is the remaining 150/950 = 15.8. Percentages come from
  // the differences, not from the totals since boot.
  EXPECT_EQ(*s.cpu, (Cpu{.cores = 8, .usage_pct = 15.8, .user_pct = 10.5, .system_pct = 5.3, .idle_pct = 84.2}));
  EXPECT_EQ(s.load, (LoadAverages{0.52, 0.41, 0.30}));
  // 8 GiB; free + inactive 524288 pages of 4 KiB = 2 GiB; swap in KiB.
  EXPECT_EQ(s.mem, (Mem{.total_mb = 8192, .used_mb = 6144, .available_mb = 2048, .used_pct = 75.0,
                        .swap_total_mb = 2048, .swap_used_mb = 512}));
  ASSERT_EQ(s.disks.size(), 1u);
  // This df sample has no inode columns, so the value stays empty rather than becoming 0.
  EXPECT_EQ(s.disks[0].inodes_used_pct, std::nullopt);
  // Three of the five interfaces in the second sample are listed: lo0 is left out in spite of its
  // traffic, and so is idle0 with its 1000 bytes.
  ASSERT_EQ(s.net.size(), 3u);
  // 11534336 - 10485760 = 1048576 bytes, or 1024 KiB over one second. The totals come from the
  // second sample: 11534336 / 1048576 = 11.0 and 2097152 / 1048576 = 2.0.
  EXPECT_EQ(s.net[0], (Net{.iface = "em0", .rx_kbs = 1024.0, .tx_kbs = 0, .rx_total_mb = 11.0, .tx_total_mb = 2.0}));
  EXPECT_EQ(s.net[1].iface, "new0");  // only in the second sample: listed with no rate
  // The star from the netstat output is not part of the name. The rate is zero, but the 1 MiB
  // total keeps the interface in the list.
  EXPECT_EQ(s.net[2].iface, "tun0");
  EXPECT_EQ(s.top_cpu.size(), 2u);
  // 1-02:03:04 is one day, two hours, three minutes and four seconds, 93784 seconds in all.
  EXPECT_EQ(s.top_cpu[1].elapsed_secs, 86400u + 2 * 3600 + 3 * 60 + 4);
  EXPECT_EQ(s.proc_states.at("Z"), 1u);
  // The tcp4 and tcp6 sockets of sshd on *:22 become one entry. *:http is dropped because its port
  // is not a number, and the short line is skipped.
  const std::vector<Port> ports = {{"*", 22, "sshd"}, {"127.0.0.1", 8080, "nginx"}};
  EXPECT_EQ(s.ports, ports);
  // No section in this input feeds these fields, so they must stay empty, and the two flags must
  // not suggest that a check took place.
  EXPECT_TRUE(s.disk_io.empty() && s.failed_units.empty() && s.pressure.empty() && s.oom_events.empty());
  EXPECT_FALSE(s.services_checked || s.oom_window);
}

// The same parser with kind "darwin", where CPU, memory, swap and ports come from other sections
// than on FreeBSD.
TEST(BsdStatusParse, MacOsSample) {
  auto s = parse_bsd_status(
      sections({{"uname", "Darwin mac1 23.4.0 arm64\n"},
                {"osrel", "ProductName:\t\tmacOS\nProductVersion:\t\t14.4.1\nBuildVersion:\t\t23E224\n"},
                {"boottime", "{ sec = 1000, usec = 0 } Thu Jan  1 00:16:40 1970\n"},
                {"now", "1100\n"},
                {"nproc", "10\n"},
                {"loadavg", "{ 1.93 2.10 2.25 }\n"},
                {"cputop", "CPU usage: 4.34% user, 8.69% sys, 86.95% idle \n"},
                {"mem", "16384\n17179869184\n"},
                {"vmstat", "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
                           "Pages free:                               65536.\n"
                           "Pages active:                            400000.\n"
                           "Pages inactive:                           65536.\n"
                           "Pages speculative:                            0.\n"
                           "Pages purgeable:                              0.\n"
                           "\"Translation faults\":                 123456789.\n"},
                {"swap", "total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)\n"},
                {"lsof", "sshd      1 root    3u  IPv6 0x1      0t0  TCP *:22 (LISTEN)\n"
                         "postgres 99 pg      5u  IPv4 0x2      0t0  TCP 127.0.0.1:5432 (LISTEN)\n"
                         "cupsd   120 root    6u  IPv6 0x3      0t0  TCP [::1]:631 (LISTEN)\n"
                         "odd     121 root    6u  IPv6 0x3      0t0  TCP [::1]:ipp (LISTEN)\n"
                         "noword  122 root\n"
                         "last    123 root  TCP\n"}}),
      "darwin");
  // Joined from ProductName and ProductVersion, with the tabs after the colons trimmed;
  // BuildVersion is not used.
  EXPECT_EQ(s.os.name, "macOS 14.4.1");
  EXPECT_EQ(s.os.uptime_secs, 100u);
  ASSERT_TRUE(s.cpu);
  // 100 - 86.95 falls just below 13.05 in binary, so it rounds down.
  EXPECT_EQ(*s.cpu, (Cpu{.cores = 10, .usage_pct = 13.0, .user_pct = 4.34, .system_pct = 8.69, .idle_pct = 86.95}));
  ASSERT_TRUE(s.mem);
  // 17179869184 / 1048576 = 16384. The total comes from the second line of the mem section, the
  // available part from vmstat.
  EXPECT_EQ(s.mem->total_mb, 16384u);
  EXPECT_EQ(s.mem->available_mb, 2048u);  // (65536 + 65536) pages of 16 KiB
  EXPECT_EQ(s.mem->swap_total_mb, 2048u);
  // The sample says 1024.50M; the half MiB is dropped.
  EXPECT_EQ(s.mem->swap_used_mb, 1024u);
  // lsof names 5432 before 631, so the expected order shows a sort by port. The brackets around
  // ::1 are removed. The ipp row has no numeric port, and the last two rows lack a usable address,
  // so none of them gives an entry.
  const std::vector<Port> ports = {{"*", 22, "sshd"}, {"::1", 631, "cupsd"}, {"127.0.0.1", 5432, "postgres"}};
  EXPECT_EQ(s.ports, ports);
}

// Each input here lacks a section or holds an unusual value. Missing data must leave a field empty
// or at its fallback and must not spoil the fields that can be read.
TEST(BsdStatusParse, GapsAndOddReadings) {
  auto empty_bsd = parse_bsd_status(StatusSections{}, "freebsd");
  EXPECT_EQ(empty_bsd.os, (OsInfo{.kind = "freebsd"}));
  EXPECT_FALSE(empty_bsd.cpu || empty_bsd.load || empty_bsd.mem);
  EXPECT_EQ(parse_bsd_status(StatusSections{}, "darwin").os.name, "macOS");
  EXPECT_EQ(parse_bsd_status(sections({{"osrel", "7.4\n"}}), "openbsd").os.name, "FreeBSD 7.4");
  EXPECT_EQ(parse_bsd_status(sections({{"osrel", "\n"}}), "netbsd").os.name, "FreeBSD ");
  // Without a ProductVersion line the product name stands alone, with no trailing space.
  EXPECT_EQ(parse_bsd_status(sections({{"osrel", "ProductName: Mac OS X\n"}}), "darwin").os.name, "Mac OS X");

  // Three ways to get no uptime: both times equal, a clock that reads earlier than the boot time,
  // and a boot value without "sec =". In the second, 900 - 1000 would wrap to a huge number in
  // unsigned arithmetic.
  for (auto [boot, now] : std::vector<std::pair<std::string, std::string>>{
           {"{ sec = 1000, usec = 0 }", "1000"}, {"{ sec = 1000 }", "900"}, {"1000", "1100"}}) {
    EXPECT_EQ(parse_bsd_status(sections({{"boottime", boot}, {"now", now}}), "freebsd").os.uptime_secs, 0u) << boot;
  }
  // A missing core count gives 1 while the rest of the CPU is read.
  auto cpu = parse_bsd_status(sections({{"cp1", "0 0 0 0 0"}, {"cp2", "1 0 0 0 1"}}), "freebsd").cpu;
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->cores, 1u);
  // Five counters are needed; with four there is no telling them apart, so no CPU is reported.
  EXPECT_FALSE(parse_bsd_status(sections({{"cp1", "1 2 3 4"}, {"cp2", "2 3 4 5"}}), "freebsd").cpu);
  // Equal samples give a total difference of 0, which leaves nothing to divide by.
  EXPECT_FALSE(parse_bsd_status(sections({{"cp1", "1 2 3 4 5"}, {"cp2", "1 2 3 4 5"}}), "freebsd").cpu);

  // A missing idle share is worked out from the rest: 100 - 10 - 5 = 85, and usage is then 15.
  auto no_idle = parse_bsd_status(sections({{"cputop", "CPU usage: 10.00% user, 5.00% sys"}}), "darwin").cpu;
  ASSERT_TRUE(no_idle);
  EXPECT_EQ(no_idle->idle_pct, 85.0);
  EXPECT_EQ(no_idle->usage_pct, 15.0);
  // A missing sys share counts as 0 and does not discard the reading.
  auto no_sys = parse_bsd_status(sections({{"cputop", "CPU usage: 10.00% user, 90.00% idle"}}), "darwin").cpu;
  ASSERT_TRUE(no_sys);
  EXPECT_EQ(no_sys->system_pct, 0.0);

  // The mem section needs both its lines, page size and total bytes; with the first alone there is
  // no total to report.
  EXPECT_FALSE(parse_bsd_status(sections({{"mem", "4096\n"}}), "freebsd").mem);
  // With no page counts the available memory is 0, so all 8192 MB count as used, at 100 percent.
  auto no_free = parse_bsd_status(sections({{"mem", "4096\n8589934592\n"}}), "freebsd").mem;
  ASSERT_TRUE(no_free);
  EXPECT_EQ(*no_free, (Mem{.total_mb = 8192, .used_mb = 8192, .available_mb = 0, .used_pct = 100.0}));
  // A machine without swap prints just the header, whose words must not be taken for numbers.
  auto header_swap = parse_bsd_status(
      sections({{"mem", "4096\n8589934592\n"}, {"swapinfo", "Device 1K-blocks Used Avail Capacity\n"}}), "freebsd");
  EXPECT_EQ(header_swap.mem->swap_total_mb, 0u);
  // The vmstat header lacks the "page size of" part, so the size falls back to 4096 and 256 pages
  // make 1 MiB. The 16384 from the mem section is not used for this; it would give 4.
  auto bad_page = parse_bsd_status(
      sections({{"mem", "16384\n1073741824\n"}, {"vmstat", "Mach Virtual Memory Statistics:\nPages free: 256.\n"}}),
      "darwin");
  EXPECT_EQ(bad_page.mem->available_mb, 1u);  // 256 pages of the 4096-byte fallback
}

TEST(BsdStatusHelpers, UsageSwapAndNetstat) {
  const std::string line = "CPU usage: 4.34% user, 8.69% sys, 86.95% idle";
  EXPECT_EQ(cpu_usage_percent(line, "user"), 4.34);
  EXPECT_EQ(cpu_usage_percent(line, "sys"), 8.69);
  EXPECT_EQ(cpu_usage_percent(line, "idle"), 86.95);
  // A label that is absent gives no value, so callers can tell it from a real 0.
  EXPECT_EQ(cpu_usage_percent(line, "nice"), std::nullopt);
  // The word before the label must be a number; "x" is not.
  EXPECT_EQ(cpu_usage_percent("x user", "user"), std::nullopt);

  // The unit suffix is applied first: 2.00G is 2048 MiB, while 512.00K is half a MiB and ends up
  // as 0.
  EXPECT_EQ(swap_usage_mb("total = 2.00G  used = 512.00K  free = 1.99G", "total"), 2048u);
  EXPECT_EQ(swap_usage_mb("total = 2.00G  used = 512.00K  free = 1.99G", "used"), 0u);
  // Unlike the percentages, swap has no empty result: a missing label and a label without a value
  // both give 0.
  EXPECT_EQ(swap_usage_mb("nothing here", "total"), 0u);
  EXPECT_EQ(swap_usage_mb("total =", "total"), 0u);

  // Each interface maps to its received and sent bytes. In the tun0 row the blank address shifts
  // the columns by one, so fixed positions counted from the left would pick the wrong numbers.
  auto rows = parse_netstat_link_rows(kNetstat1);
  EXPECT_EQ(rows.at("em0"), (std::pair<std::uint64_t, std::uint64_t>{10485760, 2097152}));
  EXPECT_EQ(rows.at("tun0"), (std::pair<std::uint64_t, std::uint64_t>{1048576, 0}));  // blank address column
  EXPECT_FALSE(rows.contains("bad0"));
  // A link row that ends before the counters is skipped rather than stored with zeros.
  EXPECT_TRUE(parse_netstat_link_rows("Name Mtu\nem0 1500 <Link#1>\n").empty());
  // Words that are not unsigned numbers, such as the braces, x and -3, are passed over without
  // stopping the scan; a leading plus is accepted.
  EXPECT_EQ(collect_u64_words("{ 1 x 2 -3 +4 }"), (std::vector<std::uint64_t>{1, 2, 4}));
}

}  // namespace
}  // namespace pelk
