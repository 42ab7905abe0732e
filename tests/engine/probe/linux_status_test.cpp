// The Linux status script as sent, and its reader over fixed section texts: every section and the
// way each gap leaves its field absent or empty.
#include "engine/probe/linux/linux_status.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/probe/probe_test_util.h"

namespace pelk {
namespace {

using test::sections;

// Pins the status script to its exact bytes, then gives parse_linux_status invented section texts,
// so no probe command runs here. Input is built from pairs of section name and text, and a section
// left out is itself a case: its field must stay absent or empty instead of failing the parse.
// CPU, disk and network figures are differences between two samples (stat1 and stat2, disk1 and
// disk2, net1 and net2), with t1 and t2 giving the time between the disk samples. Expected values
// are therefore worked out from the second sample minus the first.
TEST(LinuxStatusScript, IsTheExactWireText) {
  // The hash alone catches any edit; size and newline count help to tell what kind of edit it was.
  // A wanted change to the script has to update all three.
  EXPECT_EQ(kLinuxStatusScript.size(), 4186u);
  EXPECT_EQ(std::count(kLinuxStatusScript.begin(), kLinuxStatusScript.end(), '\n'), 55);
  EXPECT_EQ(test::sha256_hex(kLinuxStatusScript), "25e643ecc7ee32da67307e8e6f2020dc0de54bf856367eb5c5ccc7d5c5d36162");
  // The C locale must be set before any other command, so that later output has untranslated words
  // and a decimal point, as the reader expects.
  EXPECT_TRUE(kLinuxStatusScript.starts_with("LC_ALL=C; export LC_ALL\n"));
  EXPECT_TRUE(kLinuxStatusScript.ends_with("echo @@user; id -un 2>/dev/null\necho @@end\n"));
  // Checks the nested quoting, where one lost backslash would break the awk program. The filter
  // prints the header once, then the first line of each mount point that is a directory.
  EXPECT_NE(kLinuxStatusScript.find(
                "DFSEL='$6==\"Mounted\"{if(h++)next;print;next} !seen[$6]++ && system(\"test -d \\\"\" $6 \"\\\"\")==0'\n"),
            std::string_view::npos);
}

TEST(LinuxStatusParse, EmptyOutputGivesAnEmptyReport) {
  HostStatus s = parse_linux_status(StatusSections{}, "linux");
  // The kind comes from the argument, not from the output, so it is set even when nothing was
  // read.
  EXPECT_EQ(s.os, (OsInfo{.kind = "linux"}));
  // Absent is not the same as zero: a report must not claim 0% CPU or 0 MB of memory when nothing
  // was measured.
  EXPECT_FALSE(s.cpu || s.load || s.mem || s.oom_window);
  EXPECT_TRUE(s.disks.empty() && s.disk_io.empty() && s.net.empty() && s.top_cpu.empty() && s.ports.empty() &&
              s.containers.empty() && s.pressure.empty() && s.proc_states.empty());
  // Tells "no unit has failed" apart from "systemd could not be asked", as both leave the unit
  // list empty.
  EXPECT_FALSE(s.services_checked);
}

TEST(LinuxStatusParse, SystemCpuLoadAndMemory) {
  auto s = parse_linux_status(
      sections({{"uname", "Linux web1 6.1.0-18-amd64 x86_64\n"},
                {"osrel", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"},
                {"uptime", "12345.67 890.12\n"},
                {"nproc", "4\n"},
                {"loadavg", "0.50 0.40 0.30 1/200 300\n"},
                {"stat1", "cpu  100 0 50 800 20 5 5 10 0 0\n"},
                {"stat2", "cpu  200 0 100 1600 40 10 10 40 0 0\n"},
                {"meminfo", "MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    8192000 kB\n"
                            "SwapTotal: 2048000 kB\nSwapFree: 1024000 kB\nDirty: 5 kB\n"}}),
      "linux");
  EXPECT_EQ(s.os.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.os.hostname, "web1");
  EXPECT_EQ(s.os.kernel, "6.1.0-18-amd64");
  EXPECT_EQ(s.os.arch, "x86_64");
  // The fraction of 12345.67 is cut off, not rounded up.
  EXPECT_EQ(s.os.uptime_secs, 12345u);
  ASSERT_TRUE(s.cpu);
  // differences 100 0 50 800 20 5 5 30: total 1010
  EXPECT_EQ(s.cpu->cores, 4u);
  // 190 of 1010: everything except idle (800) and IO wait (20).
  EXPECT_EQ(s.cpu->usage_pct, 18.8);
  EXPECT_EQ(s.cpu->user_pct, 9.9);
  // Interrupt time counts as system: 50 + 5 + 5 is 60 of 1010. The system column alone would give
  // 5.0.
  EXPECT_EQ(s.cpu->system_pct, 5.9);
  EXPECT_EQ(s.cpu->iowait_pct, 2.0);
  EXPECT_EQ(s.cpu->steal_pct, 3.0);
  // 800 of 1010. IO wait is kept apart; added in, it would give 81.2.
  EXPECT_EQ(s.cpu->idle_pct, 79.2);
  EXPECT_EQ(s.load, (LoadAverages{0.5, 0.4, 0.3}));
  // kB become MB by dividing by 1024, so 16384000 gives 16000. Used is total minus MemAvailable,
  // and the MemFree of 1 kB plays no part while MemAvailable is there.
  EXPECT_EQ(s.mem, (Mem{.total_mb = 16000, .used_mb = 8000, .available_mb = 8000, .used_pct = 50.0,
                        .swap_total_mb = 2000, .swap_used_mb = 1000}));
}

// Columns missing after the fourth count as 0, but without the fourth, idle, there is no result.
// Identical samples have a total difference of 0 to divide by, so the CPU stays absent. A counter
// that went back, 50 to 10, counts as 0 and leaves idle with 100 of 100.
TEST(LinuxStatusParse, CpuAndMemoryGaps) {
  struct Case {
    const char* name;
    std::string stat1, stat2;
    std::optional<Cpu> cpu;
  };
  const Case cases[] = {
      {"four columns", "cpu 10 0 10 80\n", "cpu 20 0 20 160\n",
       Cpu{.cores = 1, .usage_pct = 20, .user_pct = 10, .system_pct = 10, .iowait_pct = 0, .steal_pct = 0, .idle_pct = 80}},
      {"identical", "cpu 1 2 3 4 5\n", "cpu 1 2 3 4 5\n", std::nullopt},
      {"three numbers", "cpu 1 2 3\n", "cpu 4 5 6\n", std::nullopt},
      {"a counter went back", "cpu 50 0 0 100\n", "cpu 10 0 0 200\n",
       Cpu{.cores = 1, .usage_pct = 0, .user_pct = 0, .system_pct = 0, .iowait_pct = 0, .steal_pct = 0, .idle_pct = 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unreadable nproc is there in each case, and the core count falls back to 1.
    EXPECT_EQ(parse_linux_status(sections({{"stat1", c.stat1}, {"stat2", c.stat2}, {"nproc", "x\n"}}), "linux").cpu, c.cpu);
  }
  // One bad average drops all three; there is no partly filled load.
  EXPECT_FALSE(parse_linux_status(sections({{"loadavg", "0.50 0.40 abc 1/200 300\n"}}), "linux").load);
  // Without MemAvailable the sum of MemFree, Buffers and Cached stands in: 307200 kB is 300 MB,
  // which leaves 724 of 1024 used.
  auto no_available = parse_linux_status(
      sections({{"meminfo", "MemTotal: 1048576 kB\nMemFree: 102400 kB\nBuffers: 102400 kB\nCached: 102400 kB\n"}}),
      "linux");
  ASSERT_TRUE(no_available.mem);
  EXPECT_EQ(no_available.mem->available_mb, 300u);
  EXPECT_EQ(no_available.mem->used_mb, 724u);
  EXPECT_FALSE(parse_linux_status(sections({{"meminfo", "MemFree: 1 kB\n"}}), "linux").mem);
}

// Writes one line in the /proc/diskstats layout for each device, all with the same three counters.
// The arguments land in sectors read, sectors written and milliseconds busy; the other columns
// hold small filler numbers, so reading a wrong column gives a wrong rate.
std::string diskstats(std::uint64_t read, std::uint64_t written, std::uint64_t busy_ms) {
  std::string out;
  // Whole disks mixed with partitions and virtual devices; six of these names may remain in the
  // report.
  for (const char* dev : {"sda", "sda1", "vdb", "nvme0n1", "nvme0n1p2", "mmcblk0", "mmcblk0p1", "dm-0", "md0", "loop0",
                          "ram0", "zram0", "sr0", "fd0", "xvda2"}) {
    out += fmt::format("   8       0 {} 1 2 {} 4 5 6 {} 8 9 {} 11\n", dev, read, written, busy_ms);
  }
  return out;
}

TEST(LinuxStatusParse, DiskActivity) {
  // hotplug is in the first sample only and newdisk in the second only. With no pair to subtract,
  // neither is reported.
  auto s = parse_linux_status(sections({{"disk1", diskstats(0, 0, 0) + "   8 0 hotplug 1 1 1 1 1 1 1 1 1 1 1\n"},
                                        {"disk2", diskstats(2000, 4000, 1500) + "   8 0 newdisk 1 1 1 1 1 1 1 1 1 1 1\n"},
                                        {"t1", "100.0\n"},
                                        {"t2", "101.0\n"}}),
                              "linux");
  std::vector<std::string> devices;
  for (const auto& io : s.disk_io) devices.push_back(io.device);
  // Name order, not the order of the input; all six have the same traffic.
  EXPECT_EQ(devices, (std::vector<std::string>{"dm-0", "md0", "mmcblk0", "nvme0n1", "sda", "vdb"}));
  // Sectors are 512 bytes, so 2000 of them in one second are 1000 KB/s.
  EXPECT_EQ(s.disk_io[0].read_kbs, 1000.0);
  EXPECT_EQ(s.disk_io[0].write_kbs, 2000.0);
  EXPECT_EQ(s.disk_io[0].util_pct, 100.0);  // 1500 ms over one second, capped

  // t1 and t2 that do not read (a `date` printing %N literally) count as one second.
  auto literal = parse_linux_status(
      sections({{"disk1", diskstats(0, 0, 0)}, {"disk2", diskstats(2000, 0, 500)}, {"t1", "1700000000.%N\n"},
                {"t2", "1700000001.%N\n"}}),
      "linux");
  EXPECT_EQ(literal.disk_io[0].read_kbs, 1000.0);
  EXPECT_EQ(literal.disk_io[0].util_pct, 50.0);
  // Half a second between the samples doubles the rates.
  auto half = parse_linux_status(
      sections({{"disk1", diskstats(0, 0, 0)}, {"disk2", diskstats(2000, 0, 100)}, {"t1", "10.0\n"}, {"t2", "10.5\n"}}),
      "linux");
  EXPECT_EQ(half.disk_io[0].read_kbs, 2000.0);
  // 100 ms busy out of 500, so the busy share also uses the measured time between the samples.
  EXPECT_EQ(half.disk_io[0].util_pct, 20.0);
}

TEST(LinuxStatusParse, NetworkRates) {
  // Eight receive columns come before eight transmit columns, so the byte counters are the first
  // and the ninth number.
  const std::string net1 =
      "    lo: 5000000 1 0 0 0 0 0 0 5000000 1 0 0 0 0 0 0\n"
      "  eth0: 10485760 1 0 0 0 0 0 0 1048576 1 0 0 0 0 0 0\n"
      " quiet: 1000 1 0 0 0 0 0 0 1000 1 0 0 0 0 0 0\n"
      "  eth1: 2097152 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n";
  // new0 has no first sample and bad0 too few columns, so both are dropped, as is lo despite its
  // traffic. quiet, with 2000 bytes in total, goes too.
  const std::string net2 =
      "    lo: 9000000 1 0 0 0 0 0 0 9000000 1 0 0 0 0 0 0\n"
      "  eth0: 11534336 1 0 0 0 0 0 0 1048576 1 0 0 0 0 0 0\n"
      " quiet: 2000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"
      "  eth1: 1048576 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n"
      "  new0: 99999999 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n"
      "  bad0: 1 2 3\n";
  auto s = parse_linux_status(sections({{"net1", net1}, {"net2", net2}}), "linux");
  ASSERT_EQ(s.net.size(), 2u);
  // 1048576 more bytes are 1024 KB in the one second assumed without t1 and t2. Totals come from
  // the second sample: 11534336 bytes are 11.0 MB.
  EXPECT_EQ(s.net[0], (Net{.iface = "eth0", .rx_kbs = 1024.0, .tx_kbs = 0, .rx_total_mb = 11.0, .tx_total_mb = 1.0}));
  // The receive counter went back from 2 MB to 1 MB, which gives a rate of 0 and not a huge
  // unsigned difference. The total keeps the interface in the list.
  EXPECT_EQ(s.net[1], (Net{.iface = "eth1", .rx_kbs = 0, .tx_kbs = 0, .rx_total_mb = 1.0, .tx_total_mb = 0}));
}

TEST(LinuxStatusParse, PortsInBothForms) {
  // Mixes the ss and netstat layouts. The port follows the last colon, so :::80 is port 80 on ::,
  // and the %lo zone is cut from the address. 99999 exceeds the 16-bit port range and noport is no
  // number, so both lines are skipped; a users field without a quoted name costs only the process
  // name.
  const std::string ports =
      "LISTEN 0 4096 [::]:22 [::]:*\n"
      "LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=812,fd=3))\n"
      "LISTEN 0 4096 127.0.0.53%lo:53 0.0.0.0:* users:((\"systemd-resolve\",pid=1,fd=14))\n"
      "tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN 812/sshd\n"
      "tcp6 0 0 :::80 :::* LISTEN -\n"
      "LISTEN 0 1 *:99999 *:*\n"
      "LISTEN 0 1 noport *:*\n"
      "LISTEN 0 1 *:8080 *:* users:(noquote)\n";
  auto s = parse_linux_status(sections({{"ports", ports}}), "linux");
  const std::vector<Port> expected = {
      {"0.0.0.0", 22, "sshd"}, {"::", 22, std::nullopt}, {"127.0.0.53", 53, "systemd-resolve"},
      {"::", 80, std::nullopt}, {"*", 8080, std::nullopt}};
  EXPECT_EQ(s.ports, expected);
}

TEST(LinuxStatusParse, ServicesContainersPressureAndOom) {
  struct Case {
    std::string failed;
    bool checked;
    std::vector<std::string> units;
  };
  // The SYSTEMD line is what marks the services as checked. After it, the first word of a line is
  // the unit; the blank line and "broken line" are passed over without ending the list.
  const Case cases[] = {
      {"SYSTEMD\n", true, {}},
      {"", false, {}},
      {"SYSTEMD\nnginx.service loaded failed failed A web server\n\nbroken line\nx.timer\n", true,
       {"nginx.service", "x.timer"}},
  };
  for (const auto& c : cases) {
    auto s = parse_linux_status(sections({{"failed", c.failed}}), "linux");
    EXPECT_EQ(s.services_checked, c.checked) << c.failed;
    EXPECT_EQ(s.failed_units, c.units) << c.failed;
  }
  // How far back the OOM search reaches depends on which log answered, and with none the window
  // stays absent.
  for (auto [source, window] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"journal\n", "24h"}, {"dmesg\n", "boot"}, {"none\n", std::nullopt}}) {
    EXPECT_EQ(parse_linux_status(sections({{"oomsrc", source}}), "linux").oom_window, window) << source;
  }
  auto s = parse_linux_status(
      sections({{"psi", "cpu some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n\n  io some avg10=1.00  \n"},
                {"oom", "[1.0] Out of memory: Killed process 12 (java)\n"},
                {"docker", "web|Up 2 hours|nginx\n"},
                {"procs", "  100 S\n    2 R\n"}}),
      "linux");
  // The blank line is gone and the outer spaces are trimmed, with the order kept.
  EXPECT_EQ(s.pressure, (std::vector<std::string>{"cpu some avg10=0.00 avg60=0.00 avg300=0.00 total=0",
                                                  "io some avg10=1.00"}));
  EXPECT_EQ(s.oom_events.size(), 1u);
  EXPECT_EQ(s.containers.size(), 1u);
  EXPECT_EQ(s.proc_states, (ProcStates{{"S", 100}, {"R", 2}}));
}

}  // namespace
}  // namespace pelk
