// The text of a status report, the findings block, the diagnosis report and the performance
// printer, block by block.
#include "cli/render/status_text.h"

#include <gtest/gtest.h>

#include "cli/render/health_printers.h"
#include "core/json/parse.h"
#include "core/json/value.h"

namespace pelk {
namespace {

// Builds a report with many blocks filled, its numbers a mix of whole and fractional values.
// Fields that no line prints, such as `hostname` and `idle_pct`, are set too, so the exact
// comparison in FullReport would catch them leaking into the text.
HostStatus full_report() {
  HostStatus s;
  s.host = "web1";
  s.os = OsInfo{.kind = "linux", .name = "Debian GNU/Linux 12 (bookworm)", .kernel = "6.1.0", .arch = "x86_64",
                .hostname = "h", .uptime_secs = 90061};
  s.cpu = Cpu{.cores = 4, .usage_pct = 12.0, .user_pct = 10.5, .system_pct = 1.5, .iowait_pct = 0.0, .steal_pct = 0.0,
              .idle_pct = 88};
  s.load = LoadAverages{0.5, 0.25, 1};
  s.mem = Mem{.total_mb = 16000, .used_mb = 8000, .available_mb = 8000, .used_pct = 50, .swap_total_mb = 2000,
              .swap_used_mb = 10};
  s.disks = {Disk{.mount = "/", .size_gb = 98.3, .avail_gb = 44.1, .used_pct = 53, .inodes_used_pct = 3}};
  s.disk_io = {DiskIo{.device = "idle"}, DiskIo{.device = "sda", .read_kbs = 1000, .write_kbs = 0.5, .util_pct = 12.5}};
  // 0.25 has an exact binary form, so one decimal rounds the tie to the even digit and prints 0.2,
  // while the totals keep their shortest form, 11 and 2.5.
  s.net = {Net{.iface = "eth0", .rx_kbs = 1024, .tx_kbs = 0.25, .rx_total_mb = 11, .tx_total_mb = 2.5}};
  // The total is the sum, 10 + 2 + 1 = 13; no `D` entry is given, and the line still reports 0
  // blocked.
  s.proc_states = {{"S", 10}, {"R", 2}, {"Z", 1}};
  s.top_cpu = {Proc{.pid = 812, .user = "root", .cpu_pct = 3, .mem_pct = 0.5, .rss_mb = 20, .command = "sshd"}};
  // Entries with the same port merge into one: 22 takes the name from the entry that has one, 5432
  // is marked [lo] because both its addresses are loopback, and 8080 is not marked since it also
  // listens on 0.0.0.0. An empty name counts like a missing one, so 8080 has no parentheses.
  s.ports = {{"0.0.0.0", 22, "sshd"}, {"::", 22, std::nullopt}, {"127.0.0.1", 5432, "postgres"}, {"::1", 5432, {}},
             {"127.0.0.1", 8080, ""}, {"0.0.0.0", 8080, {}}};
  // With the check made and no failed unit listed, the text says none; the sparse report below
  // leaves this unset and gets no such line.
  s.services_checked = true;
  s.oom_events = {"killed java"};
  s.oom_window = "boot";
  s.findings = {Finding{Severity::Critical, "OOM killer fired since boot (1 event(s))", "dmesg -T"},
                Finding{Severity::Info, "host rebooted 0 minutes ago", std::nullopt}};
  s.notes = {"kernel log not readable"};
  return s;
}

TEST(StatusText, FullReport) {
  EXPECT_EQ(render_status_probe(full_report()),
            "web1  Debian GNU/Linux 12 (bookworm) (linux 6.1.0 x86_64)  up 1d1h\n"
            "cpu   12.0% (user 10.5 sys 1.5 iowait 0 steal 0) cores=4  load 0.50 0.25 1.00\n"
            "mem   8000/16000 MB used (50.0%), available 8000 MB, swap 10/2000 MB\n"
            "disk  /                     53.0% of 98.3G (44.1G free) inodes 3%\n"
            "io    sda        read 1000 KB/s  write 0.5 KB/s  util 12.5%\n"
            "net   eth0       rx 1024.0 KB/s  tx 0.2 KB/s  (total rx 11 MB tx 2.5 MB)\n"
            "procs 13 total, 2 running, 0 blocked(D), 1 zombie\n"
            "top cpu:\n"
            "      812 root       cpu   3.0%  mem   0.5% (20 MB)  sshd\n"
            "listen 22(sshd) 5432(postgres)[lo] 8080\n"
            "failed units: none\n"
            "oom events (since boot):\n"
            "  killed java\n"
            "findings:\n"
            "  [CRITICAL] OOM killer fired since boot (1 event(s))\n"
            "      try: dmesg -T\n"
            "  [info] host rebooted 0 minutes ago\n"
            "[note] kernel log not readable\n");
}

TEST(StatusText, SparseReportsAndLimits) {
  HostStatus s;
  s.host = "h";
  s.os = OsInfo{.kind = "freebsd", .kernel = "14.1", .arch = "amd64", .uptime_secs = 59};
  s.load = LoadAverages{1, 1, 1};  // without cpu the load is not shown
  EXPECT_EQ(render_status_probe(s), "h  freebsd (freebsd 14.1 amd64)  up 59s\n");

  // d1 has zero use and is skipped, which leaves six busy devices for five lines: d0, d2, d3, d4
  // and d5 are printed and d6 is cut off.
  for (int i = 0; i < 7; ++i) s.disk_io.push_back(DiskIo{.device = "d" + std::to_string(i), .util_pct = i == 1 ? 0.0 : 1.0});
  std::string text = render_status_probe(s);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // head and five busy devices
  EXPECT_EQ(text.find("d1 "), std::string::npos);
  EXPECT_NE(text.find("d5 "), std::string::npos);
  // The space after the name matters here: the head line holds `amd64`, so a search for a bare d6
  // would find a match there.
  EXPECT_EQ(text.find("d6 "), std::string::npos);
}

TEST(StatusText, Containers) {
  auto containers_text = [](std::vector<Container> list) {
    HostStatus s;
    s.containers = std::move(list);
    std::string text = render_status_probe(s);
    return text.substr(text.find('\n') + 1);
  };
  // Nine containers that are all up shrink to the summary line, while eight are still listed one
  // by one, giving 1 + 8 = 9 lines.
  std::vector<Container> nine(9, Container{"c", "Up 1 hour", "img"});
  EXPECT_EQ(containers_text(nine), "docker 9 containers (0 not healthy/up)\n");
  std::vector<Container> eight(8, Container{"c", "Up 1 hour", "img"});
  const std::string all_eight = containers_text(eight);
  EXPECT_EQ(std::count(all_eight.begin(), all_eight.end(), '\n'), 9);
  // Starting with Up is not enough: `Up 2 hours (unhealthy)` counts as bad along with `Exited
  // (1)`, so 2 of 3.
  EXPECT_EQ(containers_text({{"a", "Up 2 hours (unhealthy)", "x"}, {"b", "Exited (1)", "y"}, {"c", "Up", "z"}}),
            "docker 3 containers (2 not healthy/up)\n"
            "  a [Up 2 hours (unhealthy)] x\n"
            "  b [Exited (1)] y\n"
            "  c [Up] z\n");
}

// The report is read from loose JSON, so each row pairs a shape with the exact text it must give.
// A missing host prints as ?, and a missing `healthy` reads as ISSUES FOUND, even when the
// document is a list or a bare string.
TEST(HealthReportText, MembersOfAnyShape) {
  struct Case {
    const char* name;
    const char* json;
    std::string text;
  };
  // In the perf line only the avg members count: cpu shows 12.5 although min, p95 and max are
  // given too, and a missing number prints as a dash. An error entry that is not text, such as 5,
  // still takes its own indented, empty line, whereas an unreadable finding vanishes, along with
  // the `findings:` header when none is left.
  const Case cases[] = {
      {"healthy alone", R"({"host":"web1","healthy":true})", "web1: healthy (no warnings)\n"},
      {"no host", R"({"healthy":false})", "?: ISSUES FOUND\n"},
      {"findings null", R"({"host":"w","healthy":true,"findings":null})", "w: healthy (no warnings)\n"},
      {"findings and perf",
       R"({"host":"w","healthy":false,"findings":[{"severity":"warning","message":"m","suggestion":"s"}],)"
       R"("perf_5s":{"cpu_pct":{"min":1,"avg":12.5,"p95":2,"max":3},"iowait_pct":{"avg":0}},)"
       R"("recent_errors":["e1",5]})",
       "w: ISSUES FOUND\nfindings:\n  [WARNING] m\n      try: s\n"
       "perf (5s avg): cpu 12.5%  iowait 0%  disk util -%\nrecent errors (1h):\n  e1\n  \n"},
      {"empty errors, bad status", R"({"host":"w","healthy":true,"recent_errors":[],"status":{"os":1}})",
       "w: healthy (no warnings)\n"},
      {"status block",
       R"({"host":"w","healthy":true,"status":{"os":{"kind":"linux","kernel":"6","arch":"x","hostname":"h","uptime_secs":60},)"
       R"("cpu":null,"load":null,"mem":null,"disks":[],"top_cpu":[],"top_mem":[],"failed_units":[]}})",
       "w: healthy (no warnings)\n\nw  linux (linux 6 x)  up 1m0s\n"},
      // What does not read is left out, and only that: the report never fails.
      {"unknown severity among readable findings",
       R"({"host":"w","healthy":false,"findings":[{"severity":"bogus","message":"new kind"},)"
       R"({"severity":"critical","message":"disk full","suggestion":"pelk exec w -- df -h"},{"severity":"warning"},7],)"
       R"("recent_errors":["e1"]})",
       "w: ISSUES FOUND\nfindings:\n  [CRITICAL] disk full\n      try: pelk exec w -- df -h\nrecent errors (1h):\n  e1\n"},
      {"readable findings",
       R"({"host":"w","healthy":false,"findings":[{"severity":"info","message":"new kind"},)"
       R"({"severity":"critical","message":"disk full","suggestion":"pelk exec w -- df -h"}]})",
       "w: ISSUES FOUND\nfindings:\n  [info] new kind\n  [CRITICAL] disk full\n      try: pelk exec w -- df -h\n"},
      {"no finding reads", R"({"host":"w","healthy":false,"findings":[{"severity":"fatal","message":"m"}]})",
       "w: ISSUES FOUND\n"},
      {"findings not a list", R"({"host":"w","healthy":false,"findings":{"severity":"warning"},"perf_5s":{}})",
       "w: ISSUES FOUND\nperf (5s avg): cpu -%  iowait -%  disk util -%\n"},
      {"not an object", R"([1,2])", "?: ISSUES FOUND\n"},
      {"a text", R"("healthy")", "?: ISSUES FOUND\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_value(c.json);
    ASSERT_TRUE(value);
    EXPECT_EQ(health_report_text(*value), c.text);
  }
}

TEST(PerfText, TableFindingsAndHint) {
  PerfResult perf{.host = "web", .os = "linux", .interval_secs = 2.0, .samples = 10};
  // The row given second prints first, as rows come out in name order. Its 28-character name
  // overruns the 18-wide column and pushes the numbers right instead of being cut.
  perf.summary = {{"cpu_pct", {1, 2.5, 3, 4}}, {"a_metric_name_longer_than_18", {0.25, 0, 0, 100}}};
  EXPECT_EQ(perf_text(perf),
            "web  10 samples every 2s (linux)\n"
            "metric                   min       avg       p95       max\n"
            "a_metric_name_longer_than_18      0.25         0         0       100\n"
            "cpu_pct                    1       2.5         3         4\n");
  perf.findings = {Finding{Severity::Warning, "CPU spikes: p95 95% (avg 2%)", std::nullopt}};
  perf.hint = "sampled every 6s to keep 600 samples over the full duration";
  // An empty summary still prints the title and the column header, with the findings and the hint
  // right after them.
  perf.summary.clear();
  EXPECT_EQ(perf_text(perf),
            "web  10 samples every 2s (linux)\n"
            "metric                   min       avg       p95       max\n"
            "findings:\n"
            "  [WARNING] CPU spikes: p95 95% (avg 2%)\n"
            "[hint] sampled every 6s to keep 600 samples over the full duration\n");
}

}  // namespace
}  // namespace pelk
