#include "engine/jobs/job_control.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text/encoding.h"
#include "core/text/ascii_case.h"
#include "core/text/messages.h"
#include "core/text/redact.h"
#include "core/text/shell_quote.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/jobs/job_status.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

bool is_utf8_label(const std::optional<std::string>& label) {
  if (!label) return true;
  return ascii_iequals(*label, "utf-8");
}

}  // namespace

std::string job_log_command(const JobRecord& record, std::optional<std::uint64_t> tail, std::uint64_t start,
                            std::uint64_t max_bytes, bool from_offset) {
  const std::string log_file = shell_quote(job_file_path(record, "log"));
  // The lines come from the last max_bytes only: one endless line must not make the answer endless.
  if (tail) return fmt::format("tail -c {} {} | tail -n {}", max_bytes, log_file, *tail);
  if (from_offset) return fmt::format("tail -c +{} {} | head -c {}", start + 1, log_file, max_bytes);
  return fmt::format("head -c {} {}", max_bytes, log_file);
}

Utf8Slice whole_utf8_slice(std::string_view bytes) {
  const std::size_t count = bytes.size();
  Utf8Slice s;
  while (s.skip < count && s.skip < 3 && is_continuation(static_cast<unsigned char>(bytes[s.skip]))) ++s.skip;
  s.end = count;
  const std::size_t look = std::min<std::size_t>(3, count - s.skip);
  for (std::size_t d = 1; d <= look; ++d) {
    const auto c = static_cast<unsigned char>(bytes[count - d]);
    if (is_continuation(c)) continue;
    if (sequence_length(c) > d) s.end = count - d;
    break;
  }
  s.end = std::max(s.end, s.skip);
  return s;
}

asio::awaitable<Result<JobLogs>> job_logs(ChannelSource source, JobRecord record, std::optional<std::uint64_t> offset,
                                          std::optional<std::uint64_t> tail, std::uint64_t max_bytes,
                                          std::optional<std::string> encoding) {
  auto query = query_job_status(source, record, 0);
  auto status = co_await std::move(query);
  if (!status) co_return fail(status.error());

  const bool line_mode = tail.has_value();
  std::uint64_t start = 0;
  if (!line_mode && offset) start = std::min(*offset, status->log_bytes);
  std::string command = job_log_command(record, tail, start, max_bytes, offset.has_value());
  auto run = exec_capture(source, wrap_in_sh_c(command), {}, kJobCommandTimeout, false);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());

  std::string_view bytes = outcome->stdout_bytes;
  std::uint64_t next_offset = status->log_bytes;
  if (line_mode) {
    // The byte window may have begun inside a character.
    if (is_utf8_label(encoding)) bytes.remove_prefix(whole_utf8_slice(bytes).skip);
  } else {
    if (is_utf8_label(encoding)) {
      Utf8Slice slice = whole_utf8_slice(bytes);
      bytes = bytes.substr(slice.skip, slice.end - slice.skip);
      next_offset = start + slice.end;
    } else {
      next_offset = start + bytes.size();
    }
  }
  std::optional<std::string_view> label;
  if (encoding) label = *encoding;
  JobLogs logs{.id = record.id, .state = status->state, .exit_code = status->exit_code,
               .output = clean_terminal_text(decode_output_bytes(bytes, label).text), .next_offset = next_offset,
               .log_bytes = status->log_bytes, .more = next_offset < status->log_bytes};
  co_return logs;
}

asio::awaitable<Result<JobStatus>> job_wait(std::chrono::milliseconds timeout, ChannelSource source, JobRecord record,
                                            std::uint64_t tail, JobTimings timings) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto interval = timings.first_poll;
  for (;;) {
    auto query = query_job_status(source, record, 0);
    auto status = co_await std::move(query);
    if (!status) co_return fail(status.error());
    if (status->state != RunState::Running || Clock::now() >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    co_await pause_for(std::max(std::chrono::milliseconds(0), std::min(interval, left)));
    interval = std::min(interval * 2, timings.max_poll);
  }
  auto final_query = query_job_status(source, record, tail);
  auto status = co_await std::move(final_query);
  if (!status) co_return fail(status.error());
  if (status->state == RunState::Running) {
    status->hint =
        fmt::format("still running after {}s (exit 124). Wait again, or `pelk job logs {} --offset {}` for new output",
                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), record.id, status->log_bytes);
  }
  co_return std::move(*status);
}

Result<std::string> normalize_signal(std::string_view signal) {
  // Upper case first, so "sigterm" loses its prefix too: dash's `kill` knows no SIG names.
  std::string upper(signal);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view rest = upper;
  while (rest.starts_with("SIG")) rest.remove_prefix(3);
  std::string name(rest);
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!ok) return fail(ErrorCode::Usage, fmt::format("bad signal '{}'", signal));
  return name;
}

// For a job that has ended: "GONE" unless something of it is left besides the lingering wrapper
// and the wrapper's own helpers (the wrapper looks once more before it goes).
constexpr std::string_view kLeftoversCheck = "if [ -z \"$(mb $P 1)\" ]; then echo GONE; exit 0; fi; ";

// `ob P`: children of the job's members that started a session and group of their own (`setsid`).
// They are no part of the job and no signal goes to them; a stop names those still running after
// it ("OUT pid"), so the answer never calls them stopped. One whose parent already left is not seen.
constexpr std::string_view kOutsideMembers =
    "ob() { pl | awk -v g=\"$1\" '{ p[NR] = $1; q[NR] = $2; z[NR] = $5; if (($3 == g || $4 == g) && $5 !~ /^Z/) "
    "m[$1] = 1 } END { for (i = 1; i <= NR; i++) if (m[q[i]] && !m[p[i]] && z[i] !~ /^Z/) print p[i] }'; }; ";

std::string job_kill_failure(std::string_view error_output) { return fmt::format("kill failed: {}", error_output); }

std::string job_kill_script(const JobRecord& record, std::uint32_t pid, std::string_view signal,
                            KillScriptOptions options) {
  // A signal goes to the job's group and to every other member of its session: `timeout`, `set -m`
  // and shells with job control put children in groups of their own. A stop (TERM or KILL) waits
  // for the members to be gone (KILL sent again to what appeared meanwhile), so the answer says
  // whether the job is over: the job must not read as killed while part of it runs. A removal's
  // TERM that some member ignores becomes KILL after the grace period; a kill's TERM stays a request
  // the job may refuse. Other signals are messages to the job and are only delivered. "LEFT" says
  // members outlived the last signal. Where nothing can list the job, its process tree is walked
  // from the wrapper.
  std::string settle;
  if (signal == "TERM" || signal == "15") {
    settle = options.escalate ? "wt; if busy; then sg KILL; wt KILL; fi; if busy; then echo LEFT; fi; "
                              : "wt; if busy; then echo LEFT; fi; ";
  } else if (signal == "KILL" || signal == "9") {
    settle = "wt KILL; if busy; then echo LEFT; fi; ";
  }
  // A stop lists the children that left the job's session before it signals, and names those that
  // outlived it.
  const bool stop = !settle.empty();
  if (stop) settle += "for o in $O; do if alive $o; then echo \"OUT $o\"; fi; done; ";
  return fmt::format(
      "{helpers}{members}{outside}P={pid}; X={start}; if ! alive $P || {{ [ -n \"$X\" ] && [ \"$(st $P)\" != \"$X\" ]; "
      "}}; then echo GONE; exit 0; fi; {leftovers}{listing}echo {sig} > {killed}; kt() {{ for c in $(pgrep -P \"$2\" "
      "2>/dev/null); do kt \"$1\" \"$c\"; done; kill -$1 \"$2\" 2>/dev/null; }}; sg() {{ o=1; kill -$1 -$P 2>/dev/null "
      "&& o=0; for m in $(mb $P 0); do kill -$1 \"$m\" 2>/dev/null && o=0; done; [ $o = 0 ] || {{ kt $1 $P; o=$?; }}; "
      "return $o; }}; busy() {{ alive $P || [ -n \"$(mb $P 0)\" ]; }}; wt() {{ e=$(($(date +%s) + {grace})); "
      "while busy && [ \"$(date +%s)\" -lt $e ]; do [ -z \"$1\" ] || sg $1; sleep 0.2; done; }}; sg {sig}; r=$?; "
      "{settle}exit $r",
      fmt::arg("helpers", kJobShellHelpers), fmt::arg("members", kJobMemberHelpers),
      fmt::arg("outside", stop ? kOutsideMembers : std::string_view()), fmt::arg("pid", pid),
      fmt::arg("listing", stop ? std::string_view("O=$(ob $P); ") : std::string_view()),
      fmt::arg("start", quoted_pid_start(record)), fmt::arg("sig", signal),
      fmt::arg("killed", shell_quote(job_file_path(record, "killed"))), fmt::arg("grace", kJobKillGraceSecs),
      fmt::arg("settle", settle),
      fmt::arg("leftovers", options.leftovers_only ? kLeftoversCheck : std::string_view()));
}

namespace {

// What the kill script saw: the job already gone (nothing signalled), members left after the last
// signal it sent, and the children that left the job's session and still run.
struct KillOutcome {
  bool gone = false;
  bool left = false;
  std::vector<std::uint64_t> outside;
};

std::vector<std::uint64_t> outside_pids(std::string_view out) {
  std::vector<std::uint64_t> pids;
  for (std::string_view rest = out; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("OUT ")) continue;
    line.remove_prefix(4);
    std::uint64_t pid = 0;
    auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && stop == line.data() + line.size()) pids.push_back(pid);
  }
  return pids;
}

// Every argument is taken by value: the body runs only when awaited, after the caller's statement
// (and any temporary made in it, such as a signal name) has ended.
asio::awaitable<Result<KillOutcome>> run_kill_script(ChannelSource source, JobRecord record, std::string name,
                                                      std::optional<std::string> sudo_password,
                                                      KillScriptOptions options = {}) {
  struct Wipe {
    std::optional<std::string>& password;
    ~Wipe() {
      if (password) wipe_secret(*password);
    }
  } wipe{sudo_password};

  RemoteCommandSpec spec{.command = wrap_in_sh_c(job_kill_script(record, *record.pid, name, options)),
                         .sudo = SudoSetting{.on = record.sudo, .password = record.sudo ? sudo_password : std::nullopt}};
  auto plan = build_remote_command(spec);
  if (spec.sudo.password) wipe_secret(*spec.sudo.password);
  if (!plan) co_return fail(plan.error());
  std::string stdin_bytes = std::move(plan->stdin_bytes);
  auto run = exec_capture(source, std::move(plan->script), std::move(stdin_bytes), kJobCommandTimeout, false);
  auto outcome = co_await std::move(run);
  if (!outcome) {
    wipe_secrets(plan->secrets);
    co_return fail(outcome.error());
  }
  if (outcome->exit_status != 0u) {
    std::string detail = mask_known_values(utf8::to_valid_lossy(outcome->stderr_bytes), plan->secrets);
    wipe_secrets(plan->secrets);
    co_return fail(ErrorCode::Remote, job_kill_failure(utf8::trim_space(detail)));
  }
  wipe_secrets(plan->secrets);
  const std::string out = utf8::to_valid_lossy(outcome->stdout_bytes);
  co_return KillOutcome{.gone = out.find("GONE") != std::string::npos, .left = out.find("LEFT") != std::string::npos,
                        .outside = outside_pids(out)};
}

std::string survivors_hint(const JobRecord& record) {
  return fmt::format(
      "processes of the job outlived KILL (stuck in the kernel?); `pelk job status {}` shows when they are gone",
      record.id);
}

// What a kill tells of members still there after the signal's grace period.
std::string left_hint(const JobRecord& record, std::string_view signal) {
  if (signal == "KILL" || signal == "9") return survivors_hint(record);
  return fmt::format("processes of the job outlived {} for {}s and still run; `pelk job rm {}` stops them with KILL "
                     "and removes the job",
                     signal, kJobKillGraceSecs, record.id);
}

}  // namespace

asio::awaitable<Result<JobStatus>> job_kill(ChannelSource source, JobRecord record, std::string signal,
                                            std::optional<std::string> sudo_password, JobTimings timings) {
  struct Wipe {
    std::optional<std::string>& password;
    ~Wipe() {
      if (password) wipe_secret(*password);
    }
  } wipe{sudo_password};

  auto name = normalize_signal(signal);
  if (!name) co_return fail(name.error());
  if (!record.pid) co_return fail(ErrorCode::NotFound, "job has no recorded pid");

  auto query = query_job_status(source, record, 0);
  auto status = co_await std::move(query);
  if (!status) co_return fail(status.error());
  if (status->state != RunState::Running) {
    auto again = query_job_status(source, record, 10);
    auto final_status = co_await std::move(again);
    if (!final_status) co_return fail(final_status.error());
    final_status->hint = "job is not running; nothing was signalled";
    co_return std::move(*final_status);
  }

  auto run = run_kill_script(source, record, *name, sudo_password);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());

  co_await pause_for(timings.after_kill);
  auto after = query_job_status(source, record, 10);
  auto final_status = co_await std::move(after);
  if (!final_status) co_return fail(final_status.error());
  if (outcome->gone) {
    final_status->hint = "the job had already ended; nothing was signalled";
  } else {
    std::string hint = outcome->left ? left_hint(record, *name) : std::string();
    if (!outcome->outside.empty()) hint += (hint.empty() ? "" : "; ") + outside_job_text(outcome->outside);
    if (!hint.empty()) final_status->hint = std::move(hint);
  }
  co_return std::move(*final_status);
}

asio::awaitable<Result<JobRemoval>> job_remove(std::optional<std::string> sudo_password, ChannelSource source,
                                               DataDir dir, JobRecord record) {
  struct Wipe {
    std::optional<std::string>& password;
    ~Wipe() {
      if (password) wipe_secret(*password);
    }
  } wipe{sudo_password};

  auto query = query_job_status(source, record, 0);
  auto status = co_await std::move(query);
  if (!status) co_return fail(status.error());
  // A running job whose pid was never recorded cannot be stopped: forgetting it would leave it
  // running unseen.
  if (status->state == RunState::Running && !record.pid) co_return fail(ErrorCode::NotFound, "job has no recorded pid");
  JobRemoval removal;
  // An exited job can still have members (what its command left in the background): its wrapper
  // stays while they run, and the kill script finds them through it. They are stopped with the job,
  // never left behind untracked.
  const bool exited = status->state == RunState::Exited;
  if (record.pid && (status->state == RunState::Running || exited)) {
    auto term = run_kill_script(source, record, "TERM", sudo_password,
                                KillScriptOptions{.escalate = true, .leftovers_only = exited});
    auto stopped = co_await std::move(term);
    if (!stopped) co_return fail(stopped.error());
    removal.killed = !stopped->gone;
    removal.leftovers = removal.killed && exited;
    removal.outside = std::move(stopped->outside);
    if (stopped->left) {
      co_return fail(ErrorCode::Remote, fmt::format("job {} was not removed: some of its processes outlived KILL",
                                                    record.id),
                     survivors_hint(record));
    }
  }
  auto files = remove_job_files(source, record);
  co_await std::move(files);
  remove_job_record(dir, record.id);
  co_return removal;
}

std::string job_files_removal(const JobRecord& record) {
  return fmt::format("rm -f {} {} {} {} {}", shell_quote(job_file_path(record, "log")),
                     shell_quote(job_file_path(record, "exit")), shell_quote(job_file_path(record, "pid")),
                     shell_quote(job_file_path(record, "killed")), shell_quote(job_file_path(record, "env")));
}

asio::awaitable<void> remove_job_files(ChannelSource source, JobRecord record) {
  auto run = exec_capture(std::move(source), wrap_in_sh_c(job_files_removal(record)), {}, kJobCommandTimeout, false);
  (void)co_await std::move(run);
}

}  // namespace pelk
