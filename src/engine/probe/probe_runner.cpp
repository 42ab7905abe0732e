/*
 * Runs shell probes on a remote host and turns what they print into a HostStatus. The status path
 * makes two runs from one channel source: `uname -s` picks a script and its parser, then the
 * script's output is split into sections, parsed, annotated, cut and judged. Assembly is kept
 * apart from the run, so it needs only an ExecOutcome and no channel. Failures come back as
 * Results, while a script that stopped part way can still yield a status with a note.
 */
#include "engine/probe/probe_runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/redact.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "engine/exec/remote_command.h"
#include "engine/probe/bsd/bsd_status.h"
#include "engine/probe/findings.h"
#include "engine/probe/linux/linux_status.h"
#include "engine/probe/probe_text.h"
#include "engine/probe/status_sections.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

using StatusParser = HostStatus (*)(const StatusSections&, std::string_view);

// The parser reads the sections its own script prints, so the two must change together.
struct StatusKind {
  std::string_view script;
  StatusParser parser;
};

// Looked up twice for one status: before the script runs, so that an unsupported host fails early,
// and again in assemble_status for the parser. The match is exact, so `kind` must come lower-cased
// and trimmed, as probe_uname leaves it.
Result<StatusKind> status_kind(std::string_view kind) {
  if (kind == "linux") return StatusKind{kLinuxStatusScript, parse_linux_status};
  for (std::string_view bsd : {"darwin", "freebsd", "openbsd", "netbsd", "dragonfly"}) {
    if (kind == bsd) return StatusKind{kBsdStatusScript, parse_bsd_status};
  }
  return fail(ErrorCode::Remote, fmt::format("status is not supported on '{}' hosts", kind),
              "use `pelk exec` with native tools");
}

// The name after the last "@@" line of the output, untrimmed; "?" when there is none.
std::string last_section_name(std::string_view output) {
  auto lines = probe_lines(output);
  // Walking backwards finds the section that was being written when the output broke off: after
  // "@@cpu" and "@@disk" it gives "disk".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("@@")) return std::string(it->substr(2));
  }
  return "?";
}

}  // namespace

asio::awaitable<Result<std::string>> probe_uname(ChannelSource source) {
  auto run = exec_capture(std::move(source), "uname -s", {}, kUnameLimit, false);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  std::string kind = ascii_lower(utf8::trim_space(utf8::to_valid_lossy(outcome->stdout_bytes)));
  // Empty output alone decides that uname failed; its exit status is not looked at.
  if (kind.empty()) {
    co_return fail(ErrorCode::Remote, "cannot determine remote OS (uname failed); only Unix-like hosts are supported");
  }
  co_return kind;
}

// `script` and `sudo` are borrowed, and the body starts only when the awaitable is awaited, so
// both must still be alive then.
asio::awaitable<Result<ExecOutcome>> run_probe_script(std::chrono::milliseconds limit, ChannelSource source,
                                                      std::string_view script, const ProbeSudo* sudo) {
  SudoSetting setting;
  if (sudo && sudo->sudo) setting = SudoSetting{.on = true, .password = sudo->password};
  auto plan = build_remote_command(RemoteCommandSpec{.command = wrap_in_sh_c(script), .sudo = setting});
  // Wipes the local copy only; the request below copies the password afresh from `sudo`.
  if (setting.password) wipe_secret(*setting.password);
  if (!plan) co_return fail(plan.error());

  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // timeout.
  ExecRequest request{.script = std::move(plan->script),
                      .stdin_bytes = std::move(plan->stdin_bytes),
                      .sudo = sudo && sudo->sudo ? SudoSetting{.on = true, .password = sudo->password} : SudoSetting{},
                      .timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit.count())),
                      .pty = false};
  auto exec = exec_on_channel(std::move(source), std::move(request));
  auto outcome = co_await std::move(exec);
  if (outcome && !plan->secrets.empty()) {
    // Standard output too: the logs command shows log lines as they are, and a log may hold the
    // password sudo was given.
    outcome->stdout_bytes = mask_known_values(outcome->stdout_bytes, plan->secrets);
    outcome->stderr_bytes = mask_known_values(utf8::to_valid_lossy(outcome->stderr_bytes), plan->secrets);
  }
  // Must stay after the masking, which needs these values to search for.
  wipe_secrets(plan->secrets);
  co_return outcome;
}

Result<HostStatus> assemble_status(std::string_view kind, const ExecOutcome& outcome, std::uint64_t top,
                                   const ProbeSudo* sudo) {
  auto chosen = status_kind(kind);
  if (!chosen) return fail(chosen.error());
  const std::string output = utf8::to_valid_lossy(outcome.stdout_bytes);
  const StatusSections sections = split_status_sections(output);
  const std::string stderr_text(utf8::trim_space(utf8::to_valid_lossy(outcome.stderr_bytes)));

  // Tested before completeness, or a refused sudo would be reported as a script that did not
  // complete. A `uname` section shows that the script had started, so 126 is then not taken as a
  // refusal.
  if (outcome.exit_status == 126u && sudo && sudo->sudo && !sections.has("uname")) {
    return fail(ErrorCode::Auth, fmt::format("status --sudo: {}", stderr_text), sudo_password_hint(stderr_text));
  }
  // With `uname` but no `end`, the status is built from the sections that arrived and gets a note;
  // with neither it is an error.
  const bool complete = sections.has("end");
  if (!complete && !sections.has("uname")) {
    return fail(ErrorCode::Remote, fmt::format("status script did not complete: {}", stderr_text));
  }

  HostStatus status = chosen->parser(sections, kind);
  if (!complete) {
    status.notes.push_back(fmt::format("the status script stopped during '{}' (timed out); later sections are missing",
                                       last_section_name(output)));
  }
  if (sections.has("user") && kind == "linux") {
    const std::string_view user = probe_trim(sections.get("user"));
    // An empty `user` section tells nothing about rights, so no --sudo hint is given for it.
    if (!user.empty() && user != "root") {
      // One port with a known process is enough to hold the hint back.
      const bool no_owner = std::none_of(status.ports.begin(), status.ports.end(),
                                         [](const Port& p) { return p.process.has_value(); });
      if (!status.ports.empty() && no_owner) {
        status.notes.push_back("ports show no owning process without root: add --sudo");
      }
      if (!status.oom_window) status.notes.push_back("kernel log not readable, OOM kills unknown: add --sudo");
    }
  }
  // The script was filled with top + 1, so for a top of 5 a table may arrive with 6 rows. The cut
  // comes before the judging, so findings rest on the rows that are kept.
  if (status.top_cpu.size() > top) status.top_cpu.resize(top);
  if (status.top_mem.size() > top) status.top_mem.resize(top);
  status.findings = judge_status(status);
  return status;
}

asio::awaitable<Result<HostStatus>> probe_status_script(ChannelSource source, std::string host, std::uint64_t top,
                                                        const ProbeSudo* sudo) {
  // Taken before uname, so `duration_ms` covers both runs.
  const auto started = std::chrono::steady_clock::now();
  // `source` is copied here because the script run below needs it again.
  auto uname = probe_uname(source);
  auto kind = co_await std::move(uname);
  if (!kind) co_return fail(kind.error());
  auto chosen = status_kind(*kind);
  if (!chosen) co_return fail(chosen.error());

  const std::string text = fill_status_script(chosen->script, top);
  // `text` lives in this coroutine's frame, which keeps the view given to the run valid across the
  // await.
  auto run = run_probe_script(kStatusScriptLimit, std::move(source), text, sudo);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());

  auto status = assemble_status(*kind, *outcome, top, sudo);
  if (!status) co_return fail(status.error());
  status->host = std::move(host);
  status->collected_at = rfc3339_local_now();
  status->duration_ms = ms_since(started);
  co_return std::move(*status);
}

HostStatus apply_status_only_filter(HostStatus status, const std::vector<std::string>& only) {
  if (only.empty()) return status;
  // A word that matches no part keeps nothing. With only "cpu", the load stays but `top_cpu` goes,
  // since the process tables belong to "proc"; notes are left as they were.
  auto keep = [&](std::string_view word) { return std::find(only.begin(), only.end(), word) != only.end(); };
  if (!keep("cpu")) {
    status.cpu.reset();
    status.load.reset();
  }
  if (!keep("mem")) status.mem.reset();
  if (!keep("disk")) {
    status.disks.clear();
    status.disk_io.clear();
  }
  if (!keep("net")) status.net.clear();
  if (!keep("proc")) {
    status.top_cpu.clear();
    status.top_mem.clear();
    status.proc_states.clear();
  }
  if (!keep("ports")) status.ports.clear();
  if (!keep("services")) {
    status.failed_units.clear();
    // An emptied list with this flag still set would read as services checked and none failed.
    status.services_checked = false;
  }
  if (!keep("docker")) status.containers.clear();
  status.findings = judge_status(status);
  return status;
}

}  // namespace pelk
