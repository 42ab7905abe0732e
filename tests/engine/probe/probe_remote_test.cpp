// The probes on a real sshd (Debian): the host's kind, the Linux status script run by sh, dash
// and bash with its real output parsed, a short performance sample, the recent-errors script,
// and the sudo context's password kept out of what comes back.
#include "engine/probe/probe_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/exec/exec_test_util.h"
#include "engine/probe/error_lines.h"
#include "engine/probe/linux/linux_status.h"
#include "engine/probe/perf/perf_sampling.h"
#include "engine/probe/probe_test_util.h"
#include "engine/probe/status_sections.h"
#include "engine/ssh/ssh_test_util.h"
#include "support/openssh_word.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using pelk::ssh::test::login;
using pelk::test::run_io;

// Logs in to the test server, runs the given coroutine on a channel source of that connection and
// returns its result. The connection is a local of the outer coroutine, so it lives until the body
// has finished. The body stays alive as a parameter for the same time, which matters because a
// lambda coroutine reads its captures from the closure object.
template <class T>
T with_source(const test::Sshd& sshd, std::function<asio::awaitable<T>(ChannelSource)> body) {
  return run_io<T>([&](asio::io_context& io) -> asio::awaitable<T> {
    auto conn = co_await login(sshd, io);
    // T can be any type, so a failed login has no common way to be returned and is thrown instead.
    if (!conn) throw std::runtime_error("login failed: " + conn.error().message);
    auto op = body(channel_source(*conn));
    co_return co_await std::move(op);
  });
}

class ProbeRemote : public test::SshdSuite<ProbeRemote> {};

// What a real Debian host must show in a report, whichever shell ran the script.
void expect_real_linux_report(const HostStatus& s) {
  EXPECT_EQ(s.os.kind, "linux");
  EXPECT_FALSE(s.os.kernel.empty());
  EXPECT_FALSE(s.os.arch.empty());
  EXPECT_FALSE(s.os.hostname.empty());
  EXPECT_TRUE(s.os.name.has_value());
  EXPECT_GT(s.os.uptime_secs, 0u);
  // A fatal assertion returns from this helper only; the calling test goes on. Here it keeps the
  // lines below from reading an empty optional.
  ASSERT_TRUE(s.cpu);
  EXPECT_GE(s.cpu->cores, 1u);
  EXPECT_GE(s.cpu->usage_pct, 0.0);
  EXPECT_LE(s.cpu->usage_pct, 100.0);
  // Both figures are optional in the report, and on Linux the two stat samples must yield them.
  EXPECT_TRUE(s.cpu->iowait_pct && s.cpu->steal_pct);
  EXPECT_TRUE(s.load);
  ASSERT_TRUE(s.mem);
  EXPECT_GT(s.mem->total_mb, 0u);
  EXPECT_LE(s.mem->used_mb, s.mem->total_mb);
  ASSERT_FALSE(s.disks.empty());
  // The order counts: the root file system is expected as the first entry.
  EXPECT_EQ(s.disks[0].mount, "/");
  EXPECT_GT(s.disks[0].size_gb, 0.0);
  EXPECT_FALSE(s.top_cpu.empty());
  EXPECT_FALSE(s.top_mem.empty());
  EXPECT_FALSE(s.proc_states.empty());
  // The server of this test listens, and it runs as the probing user.
  EXPECT_FALSE(s.ports.empty());
}

TEST_F(ProbeRemote, StatusProbeOnTheRealHost) {
  auto status = with_source<Result<HostStatus>>(sshd(), [](ChannelSource source) -> asio::awaitable<Result<HostStatus>> {
    auto kind_run = probe_uname(source);
    auto kind = co_await std::move(kind_run);
    // A non-fatal check is needed inside a coroutine, since the ASSERT macros contain a plain
    // return, which a coroutine may not have. A failed probe shows up as "?" in the comparison.
    EXPECT_EQ(kind.value_or("?"), "linux");
    // The number 3 limits each of the two process tables, "web" is just the name that the report
    // repeats as its host, and the null pointer means that no sudo is used.
    auto probe = probe_status_script(source, "web", 3, nullptr);
    co_return co_await std::move(probe);
  });
  ASSERT_TRUE(status) << status.error().message;
  expect_real_linux_report(*status);
  EXPECT_EQ(status->host, "web");
  EXPECT_LE(status->top_cpu.size(), 3u);
  EXPECT_LE(status->top_mem.size(), 3u);
  EXPECT_FALSE(status->collected_at.empty());
  EXPECT_GE(status->duration_ms, 1000u);  // the script sleeps one second between its samples
  // The probe's own shell and helpers are left out of the process tables.
  for (const auto& p : status->top_cpu) EXPECT_NE(p.command, "sleep") << p.pid;
}

TEST_F(ProbeRemote, TheScriptRunsUnderDashAndBash) {
  // For five table rows the script asks for six lines, the header being one of them.
  const std::string script = fill_status_script(kLinuxStatusScript, 5);
  for (const char* shell : {"dash", "bash"}) {
    SCOPED_TRACE(shell);
    auto outcome = with_source<Result<ExecOutcome>>(sshd(), [&](ChannelSource source) -> asio::awaitable<Result<ExecOutcome>> {
      // The login shell gets the script as one quoted argument, so it passes the text on unread
      // and the shell named in the loop is the one that interprets it.
      auto run = exec_capture(source, std::string(shell) + " -c " + shell_quote(script), {}, 60s, false);
      co_return co_await std::move(run);
    });
    ASSERT_TRUE(outcome) << outcome.error().message;
    const StatusSections sections = split_status_sections(utf8::to_valid_lossy(outcome->stdout_bytes));
    // A section counts as present once its marker is printed, even when nothing follows it. The
    // loop therefore shows that the script got through each step under this shell, up to its end
    // marker, and not that each tool had something to say.
    for (const char* name : {"uname", "osrel", "t1", "t2", "stat1", "stat2", "meminfo", "df", "dfi", "pscpu", "psmem",
                             "procs", "ports", "failed", "docker", "psi", "oomsrc", "oom", "user", "end"}) {
      EXPECT_TRUE(sections.has(name)) << name;
    }
    EXPECT_EQ(utf8::trim_space(sections.get("user")), "root");
    // The sections go straight to the Linux parser, without the assembly step that cuts the tables
    // to the wanted length, so the limit of five checked below is the work of the script alone.
    HostStatus s = parse_linux_status(sections, "linux");
    expect_real_linux_report(s);
    EXPECT_LE(s.top_cpu.size(), 5u);
  }
}

// One second at half-second steps plans two samples. The first reading is only a baseline, so the
// script takes three readings for them.
TEST_F(ProbeRemote, PerfSamplesTheRealHost) {
  auto perf = with_source<Result<PerfResult>>(sshd(), [](ChannelSource source) -> asio::awaitable<Result<PerfResult>> {
    auto run = run_perf_sampling(source, "web", 1s, 500ms, true);
    co_return co_await std::move(run);
  });
  ASSERT_TRUE(perf) << perf.error().message;
  EXPECT_EQ(perf->os, "linux");
  EXPECT_EQ(perf->interval_secs, 0.5);
  EXPECT_EQ(perf->samples, 2u);
  ASSERT_EQ(perf->series.size(), 2u);
  EXPECT_GT(perf->series[1].t, perf->series[0].t);
  for (const char* metric : {"cpu_pct", "mem_used_pct", "load1", "net_rx_kbs", "disk_util_max_pct"}) {
    // A metric appears in the summary only if at least one sample carried it, so this shows that
    // the real files of the host could be read.
    EXPECT_TRUE(perf->summary.contains(metric)) << metric;
  }
  // The interval was used as asked and not stretched, so there is nothing to hint at.
  EXPECT_FALSE(perf->hint);
}

TEST_F(ProbeRemote, RecentErrorsScriptAndSudoMasking) {
  auto outcome = with_source<Result<ExecOutcome>>(sshd(), [](ChannelSource source) -> asio::awaitable<Result<ExecOutcome>> {
    auto run = run_probe_script(30s, source, kRecentErrorsScript, nullptr);
    co_return co_await std::move(run);
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  // A real host may have no errors at all, in which case the loop checks nothing. The limit of 400
  // is in bytes, not characters.
  for (const auto& line : collapse_error_lines(utf8::to_valid_lossy(outcome->stdout_bytes))) {
    EXPECT_LE(line.size(), 400u);
  }

  // A script under sudo whose standard error repeats the password gets it masked.
  const ProbeSudo sudo{.sudo = true, .password = "s3cret-pw"};
  // The lambda and the script run both refer to the sudo context above, which stays valid because
  // with_source returns only when the coroutine is done.
  auto masked = with_source<Result<ExecOutcome>>(sshd(), [&](ChannelSource source) -> asio::awaitable<Result<ExecOutcome>> {
    auto run = run_probe_script(30s, source, "echo s3cret-pw >&2; echo done", &sudo);
    co_return co_await std::move(run);
  });
  ASSERT_TRUE(masked) << masked.error().message;
  EXPECT_EQ(masked->stderr_bytes.find("s3cret-pw"), std::string::npos) << masked->stderr_bytes;
}

// The script on a host whose journalctl and dmesg the test chooses: commands of the same names on
// the session's PATH print the files of their folder. The dmesg takes no option at all, as
// busybox's takes no level filter.
TEST(RecentErrors, TheJournalsErrorsElseTheKernelLogsLastLines) {
  test::TempDir fake;
  fake.write("journalctl", "#!/bin/sh\ncat \"$(dirname \"$0\")/journal.txt\"\n");
  // The tool has three outcomes: a marker file named dmesg-refused makes it fail as for a user
  // without rights, any argument makes it fail as an unknown option, and a bare call prints the
  // log.
  fake.write("dmesg",
             "#!/bin/sh\nd=$(dirname \"$0\")\n[ -e \"$d/dmesg-refused\" ] && { echo 'dmesg: read kernel buffer failed: "
             "Operation not permitted' >&2; exit 1; }\n"
             "[ $# -eq 0 ] || { echo \"dmesg: unrecognized option '$1'\" >&2; exit 1; }\n"
             "cat \"$d/dmesg.txt\"\n");
  for (const char* tool : {"journalctl", "dmesg"}) {
    // The shell finds a command on the PATH only if it may be executed, so the scripts need the
    // owner's execute bit.
    std::filesystem::permissions(fake / tool, std::filesystem::perms::owner_all);
  }
  test::SshdOptions options;
  options.extra_config = {"SetEnv " + test::openssh_word("PATH=" + fake.path().string() + ":/usr/bin:/bin")};
  auto sshd = test::Sshd::start(options);

  // A boot's kernel log of 22 lines, of every level.
  const std::vector<std::string> words{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                       "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa",
                                       "quebec", "romeo", "sierra", "tango", "uniform", "victor"};
  std::string boot;
  std::vector<std::string> boot_tail;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Repeats are recognised by their text without numbers. A different word in each line keeps
    // the 22 lines from folding into one.
    std::string line = fmt::format("[    {}.{:06}] {}: event", i, i * 1000, words[i]);
    boot += line + "\n";
    // Leaving out the first two of 22 lines gives the 20 that the script is expected to print.
    if (i >= 2) boot_tail.push_back(line);
  }
  // Each case sets what both tools print and the lines expected after folding. The kernel log
  // counts only when the journal gives nothing, so the first case has a kernel line that must not
  // appear. In the folding case disk 7 and disk 8 become one entry, whose last time is the kernel
  // stamp with its brackets.
  struct Case {
    const char* name;
    std::string journal;
    std::string dmesg;
    bool dmesg_refused;
    std::vector<std::string> expected;
  } cases[] = {
      {"the journal's errors, the kernel log not read",
       "2024-01-01T10:00:01+0000 web1 sshd[101]: error: kex failed 3\n"
       "2024-01-01T10:00:05+0000 web1 sshd[202]: error: kex failed 4\n",
       "[99990.000000] disk failed\n", false,
       {"2024-01-01T10:00:01+0000 web1 sshd[101]: error: kex failed 3  [\u00d72, last 2024-01-01T10:00:05+0000]"}},
      {"no journal errors: the kernel log's last 20 lines, of any level", "", boot, false, boot_tail},
      {"repeated kernel lines fold",
       "",
       "[99990.123456] ata1: disk 7 failed\n"
       "[99995.500000] ata1: disk 8 failed\n"
       "[99999.000000] EXT4-fs error (device vda): bad block\n",
       false,
       {"[99990.123456] ata1: disk 7 failed  [\u00d72, last [99995.500000]]",
        "[99999.000000] EXT4-fs error (device vda): bad block"}},
      {"no errors anywhere", "", "", false, {}},
      {"the kernel log refused", "", "[99990.000000] disk failed\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.write("journal.txt", c.journal);
    fake.write("dmesg.txt", c.dmesg);
    // The marker of an earlier case must go before the next one runs. Removing a file that isn't
    // there is no error.
    std::filesystem::remove(fake / "dmesg-refused");
    if (c.dmesg_refused) fake.write("dmesg-refused", "");
    auto outcome = with_source<Result<ExecOutcome>>(*sshd, [](ChannelSource source) -> asio::awaitable<Result<ExecOutcome>> {
      auto run = run_probe_script(30s, source, kRecentErrorsScript, nullptr);
      co_return co_await std::move(run);
    });
    ASSERT_TRUE(outcome) << outcome.error().message;
    // When dmesg is refused the expected list is empty: its complaint must not turn up as an error
    // line of the host. Both raw streams are printed if the comparison fails.
    EXPECT_EQ(collapse_error_lines(utf8::to_valid_lossy(outcome->stdout_bytes)), c.expected)
        << outcome->stdout_bytes << outcome->stderr_bytes;
  }
}

// The three sshd lines differ only in their time, process number and last digit, so they fold into
// the first one with a count of 3 and the time of the last. They need not be neighbours, as the
// kernel line stands between them. Entries keep the order of their first appearance, blank lines
// go, and surrounding spaces and carriage returns are cut off.
TEST(ErrorLines, CollapseRepeatsByTheirTextWithoutNumbers) {
  const std::string text =
      "2024-01-01T10:00:01+0000 web1 sshd[101]: error: kex failed 3\n"
      "\n"
      "2024-01-01T10:00:05+0000 web1 sshd[202]: error: kex failed 4\r\n"
      "2024-01-01T10:00:06+0000 web1 kernel: disk error\n"
      "  2024-01-01T10:00:09+0000 web1 sshd[303]: error: kex failed 5  \n"
      "lonely\n";
  EXPECT_EQ(collapse_error_lines(text),
            (std::vector<std::string>{
                "2024-01-01T10:00:01+0000 web1 sshd[101]: error: kex failed 3  [\u00d73, last 2024-01-01T10:00:09+0000]",
                "2024-01-01T10:00:06+0000 web1 kernel: disk error", "lonely"}));
  EXPECT_TRUE(collapse_error_lines("").empty());
  // Pins the script byte for byte: an intended edit has to renew this digest.
  EXPECT_EQ(test::sha256_hex(kRecentErrorsScript), "ece3f31733fda3f8e1c27bd35c60047a23be6b328eaa978edd88f0deb0f2288f");
}

}  // namespace
}  // namespace pelk
