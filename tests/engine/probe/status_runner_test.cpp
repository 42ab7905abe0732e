// The status probe's plain steps: the script made ready to send, its output cut into sections,
// the status assembled from an outcome (sudo refusal, a cut-off script, root hints, top tables)
// and the --only filter.
#include "engine/probe/probe_runner.h"

#include <gtest/gtest.h>

#include "engine/probe/status_sections.h"

namespace pelk {
namespace {

// Each placeholder becomes the wanted number of rows plus one for the table's header, so 10 gives
// 11 and 0 still leaves the header line. Carriage returns are removed because a remote sh would
// take them as part of a command.
TEST(StatusScriptText, TopPlaceholderAndCarriageReturns) {
  EXPECT_EQ(fill_status_script("a\r\nhead -n __TOP1__; x __TOP1__\r\n", 10), "a\nhead -n 11; x 11\n");
  EXPECT_EQ(fill_status_script("head -n __TOP1__", 0), "head -n 1");
}

// Text ahead of the first marker belongs to no section, line ends lose their carriage return, and
// a bare @@ opens a section with an empty name. Since get returns an empty text for an absent
// section as well as for an empty one, only has can tell the two apart.
TEST(StatusSectionsSplit, MarkersNamesAndRepeats) {
  auto s = split_status_sections("banner\n@@uname\r\nLinux h 6.1 x86_64\r\n@@ df \nA\n @@not\n@@df\nB\n@@\nempty name\n@@end");
  EXPECT_EQ(s.get("uname"), "Linux h 6.1 x86_64\n");
  EXPECT_EQ(s.get("df"), "B\n");  // the later section of a name wins
  EXPECT_EQ(s.get(""), "empty name\n");
  EXPECT_TRUE(s.has("end"));
  EXPECT_EQ(s.get("end"), "");
  EXPECT_EQ(s.get("missing"), "");
  EXPECT_FALSE(s.has("banner"));
  EXPECT_EQ(split_status_sections("").sections.size(), 0u);
}

// Builds the result of a run, successful by default. An exit status of nullopt stands for a run
// that never reported one, which the assembly takes as a time-out.
ExecOutcome outcome(std::string out, std::string err = "", std::optional<std::uint32_t> exit = 0u) {
  ExecOutcome o;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  o.exit_status = exit;
  return o;
}

// Three process rows under one header, with no end marker, so that tests can append further
// sections or leave the output cut off.
const std::string kPsTable =
    "@@pscpu\nPID USER %CPU %MEM RSS ELAPSED STAT COMMAND\n"
    "1 root 9 1 1024 10 S a\n2 root 8 1 1024 10 S b\n3 root 7 1 1024 10 S c\n";

// The same exit status 126 is read in two ways. With sudo in use it is a login matter: the code is
// Auth and the hint follows from the message on standard error. Without sudo it is a script that
// failed to complete, with code Remote and no hint. In both cases the message carries the trimmed
// error text.
TEST(StatusAssembly, ErrorsOfTheRun) {
  const ProbeSudo sudo{.sudo = true};
  auto refused = assemble_status("linux", outcome("", "pelk: sudo: wrong sudo password [x]\n", 126u), 8, &sudo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Auth);
  EXPECT_EQ(refused.error().message, "status --sudo: pelk: sudo: wrong sudo password [x]");
  EXPECT_EQ(refused.error().hint,
            "the sudo password was rejected (pelk sends the stored sudo password, else the login password): ask the "
            "user for the right one and store it with `pelk host set-password <host> --sudo`");
  // Here sudo asked for a password and got none, so the hint is to store one instead of correcting
  // it.
  auto none_sent = assemble_status("linux", outcome("", "sudo: a password is required\n", 126u), 8, &sudo);
  ASSERT_FALSE(none_sent);
  EXPECT_EQ(none_sent.error().hint, "store the sudo password with `pelk host set-password <host> --sudo`");

  auto no_sudo = assemble_status("linux", outcome("", " boom \n", 126u), 8, nullptr);
  ASSERT_FALSE(no_sudo);
  EXPECT_EQ(no_sudo.error().code, ErrorCode::Remote);
  EXPECT_EQ(no_sudo.error().message, "status script did not complete: boom");
  EXPECT_EQ(no_sudo.error().hint, std::nullopt);

  // The output is complete, yet the kind of the host alone decides that it is refused.
  auto sunos = assemble_status("sunos", outcome("@@uname\n@@end\n"), 8, nullptr);
  ASSERT_FALSE(sunos);
  EXPECT_EQ(sunos.error().message, "status is not supported on 'sunos' hosts");
  EXPECT_EQ(sunos.error().hint, "use `pelk exec` with native tools");
}

TEST(StatusAssembly, CutOffScriptKeepsWhatItPrintedWithANote) {
  // The braces pass no exit status and the output lacks its end marker. The run still gives a
  // report, and the last marker seen, psmem, is named in the note as the place where it stopped.
  auto s = assemble_status("linux", outcome("@@uname\nLinux h 6.1 x86_64\n" + kPsTable + "@@psmem\nPID\n", "", {}), 8,
                           nullptr);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->os.hostname, "h");
  EXPECT_EQ(s->top_cpu.size(), 3u);
  EXPECT_EQ(s->notes,
            std::vector<std::string>{"the status script stopped during 'psmem' (timed out); later sections are missing"});
  EXPECT_TRUE(s->ports.empty());
}

TEST(StatusAssembly, TopTablesAndRootHints) {
  const std::string base = "@@uname\nLinux h 6.1 x86_64\n" + kPsTable;
  struct Case {
    const char* name;
    std::string kind;
    std::string extra;
    std::vector<std::string> notes;
  };
  // A note needs a Linux host and a user other than root. Ports without an owner ask for --sudo,
  // but a report without ports does not. A missing oomsrc section means that the kernel log could
  // not be read, and root gets no note even then.
  const Case cases[] = {
      {"root sees everything", "linux", "@@ports\nLISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n@@user\nroot\n", {}},
      {"no owner without root", "linux", "@@ports\nLISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n@@oomsrc\njournal\n@@user\nbob\n",
       {"ports show no owning process without root: add --sudo"}},
      {"an owner shown", "linux",
       "@@ports\nLISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))\n@@oomsrc\ndmesg\n@@user\nbob\n", {}},
      {"no ports, no kernel log", "linux", "@@user\nbob\n", {"kernel log not readable, OOM kills unknown: add --sudo"}},
      {"not linux", "freebsd", "@@user\nbob\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end marker is added to each case, since otherwise the cut-off note would join the
    // expected ones. The limit of 2 shortens the three-row table.
    auto s = assemble_status(c.kind, outcome(base + c.extra + "@@end\n"), 2, nullptr);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->notes, c.notes);
    EXPECT_EQ(s->top_cpu.size(), 2u);
  }
  auto none = assemble_status("linux", outcome(base + "@@end\n"), 0, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->top_cpu.empty());
}

// The status is filled so that each part has something to lose, with values for CPU, memory and
// disk high enough to be worth a finding.
TEST(StatusOnlyFilter, ClearsUnnamedPartsAndJudgesAgain) {
  HostStatus s;
  s.os.kind = "linux";
  s.cpu = Cpu{.cores = 1, .usage_pct = 95};
  s.load = LoadAverages{5, 5, 5};
  s.mem = Mem{.total_mb = 100, .available_mb = 1};
  s.disks = {Disk{.mount = "/", .used_pct = 99}};
  s.disk_io = {DiskIo{.device = "sda"}};
  s.net = {Net{.iface = "eth0"}};
  s.top_cpu = {Proc{.pid = 1}};
  s.proc_states = {{"S", 1}};
  s.ports = {Port{.addr = "*", .port = 22}};
  s.failed_units = {"x.service"};
  s.services_checked = true;
  s.containers = {Container{"a", "Up", "i"}};
  s.pressure = {"io some avg10=50"};
  s.oom_window = "24h";
  s.findings = {Finding{.message = "kept as it was"}};

  // An empty list of names means no filter: even the old findings stay and nothing is judged
  // again.
  EXPECT_EQ(apply_status_only_filter(s, {}), s);

  // The name disk covers both the file systems and the disk traffic, and an unknown name is
  // ignored.
  auto disk_only = apply_status_only_filter(s, {"disk", "bogus"});
  EXPECT_FALSE(disk_only.cpu || disk_only.load || disk_only.mem);
  EXPECT_EQ(disk_only.disks.size(), 1u);
  EXPECT_EQ(disk_only.disk_io.size(), 1u);
  EXPECT_TRUE(disk_only.net.empty() && disk_only.top_cpu.empty() && disk_only.proc_states.empty() &&
              disk_only.ports.empty() && disk_only.failed_units.empty() && disk_only.containers.empty());
  // This flag is cleared along with the list of failed units, so that the empty list isn't taken
  // for a check that found none.
  EXPECT_FALSE(disk_only.services_checked);
  EXPECT_EQ(disk_only.pressure, s.pressure);
  EXPECT_EQ(disk_only.oom_window, "24h");
  // The findings are made anew from what is left: the old one is gone, and the cleared CPU and
  // memory raise none. Pressure is kept whatever the names, so its finding appears beside the one
  // for the disk.
  ASSERT_EQ(disk_only.findings.size(), 2u);
  EXPECT_EQ(disk_only.findings[0].message, "filesystem / is 99% full (0.0 GB free)");
  EXPECT_EQ(disk_only.findings[1].message, "io pressure (PSI some avg10) is 50.0%");
}

}  // namespace
}  // namespace pelk
