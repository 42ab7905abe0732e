/*
 * Asks a job's host for the job's state with a shell script and turns the printed lines into a
 * JobStatus. query_job_status puts kJobShellHelpers in front of job_status_script, which calls the
 * st and alive functions defined there, then hands the decoded output to parse_job_status. Script
 * and parser must agree on the line names and the marker, and both get the same tail count.
 * update_job_state is a step of its own that carries a status into the saved record.
 */
#include "engine/jobs/job_status.h"

#include <charconv>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text/encoding.h"
#include "core/text/shell_quote.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {

// A zombie is not alive: a signalled job whose parent has not reaped it yet has ended all the same.
const std::string_view kJobShellHelpers =
    "st() { if [ -r /proc/$1/stat ]; then sed 's/^.*) //' /proc/$1/stat | cut -d' ' -f20; else ps -o lstart= -p "
    "\"$1\" 2>/dev/null | tr -s ' '; fi; }; alive() { if [ -d /proc/$1 ]; then s=$(sed 's/^.*) //' /proc/$1/stat "
    "2>/dev/null | cut -c1); [ -n \"$s\" ] && [ \"$s\" != Z ]; else ps -p \"$1\" >/dev/null 2>&1; fi; }; ";

// Field 3 of /proc/PID/stat is cut after the last ") ": a command name may hold blanks and parens.
const std::string_view kJobMemberHelpers =
    "pl() { if [ -r /proc/self/stat ]; then cat /proc/[0-9]*/stat 2>/dev/null | awk '{ p = $1; sub(/^.*[)] /, \"\"); "
    "print p, $2, $3, $4, $1 }'; else ps -A -o pid= -o ppid= -o pgid= -o sid= -o stat= 2>/dev/null || ps -A -o pid= -o "
    "ppid= -o pgid= -o pgid= -o stat= 2>/dev/null; fi; }; mb() { pl | awk -v g=\"$1\" -v x=\"$2\" '($3 == g || $4 == "
    "g) && $5 !~ /^Z/ { n++; p[n] = $1; u[$1] = $2 } END { for (i = 1; i <= n; i++) { q = p[i]; d = 0; for (k = 0; x "
    "&& k < 64 && q != \"\"; k++) { if (q == g) { d = 1; break } q = u[q] } if (!d) print p[i] } }'; }; ";

namespace {

constexpr std::string_view kReusedHint =
    "the job's pid now belongs to another process (the host rebooted or the job was killed externally); the job is "
    "gone";

// Decimal digits with an optional leading '+' (and '-' when signed); nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // std::from_chars takes no '+', so it is removed here; the second check keeps "+-5" from passing
  // as -5. "+12" gives 12, while "12x" or a value too large for T gives nullopt.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view run_state_name(RunState state) {
  // The enumerator's number is the index into the name table, so the names must stand in the
  // enum's order.
  return json_enum_names(std::type_identity<RunState>{})[static_cast<std::size_t>(state)];
}

std::string job_file_path(const JobRecord& record, std::string_view ext) {
  return fmt::format("{}/{}.{}", record.remote_dir, record.id, ext);
}

std::string quoted_pid_start(const JobRecord& record) {
  // The quoted empty string leaves X empty in the status script, which then skips the start marker
  // comparison and takes any live process with that pid for the job.
  return record.pid_start ? shell_quote(*record.pid_start) : std::string("''");
}

std::string job_status_script(const JobRecord& record, std::uint64_t tail) {
  // The lines come from the log's last bytes only: one endless line must not make the answer endless.
  std::string tail_part = tail > 0 ? fmt::format("tail -c {} \"$L\" 2>/dev/null | tail -n {}", kJobTailBytes, tail)
                                   : std::string(":");
  // The placeholders are filled in order: exit, log, pid and killed files, start marker, tail
  // command. A live pid counts as RUNNING only if its start marker still matches, since a host may
  // give the number to a new process. With no tail wanted, ":" keeps the script's end a valid
  // command.
  return fmt::format(
      "E={}; L={}; P=$(cat {} 2>/dev/null); if [ -f \"$E\" ]; then echo \"EXIT:$(cat \"$E\")\"; fi; if [ -f {} ]; "
      "then echo KILLED; fi; if [ -n \"$P\" ] && alive \"$P\"; then X={}; if [ -z \"$X\" ] || [ \"$(st \"$P\")\" = "
      "\"$X\" ]; then echo RUNNING; else echo REUSED; fi; fi; echo \"SIZE:$(wc -c < \"$L\" 2>/dev/null | tr -d ' ')\"; "
      "echo '--TAIL--'; {}",
      shell_quote(job_file_path(record, "exit")), shell_quote(job_file_path(record, "log")),
      shell_quote(job_file_path(record, "pid")), shell_quote(job_file_path(record, "killed")),
      quoted_pid_start(record), tail_part);
}

JobStatus job_status_of(const JobRecord& record) {
  JobStatus status;
  status.id = record.id;
  status.host = record.host;
  status.name = record.name;
  status.command = record.command;
  status.started_at = record.started_at;
  status.pid = record.pid;
  status.log_path = job_file_path(record, "log");
  return status;
}

JobStatus parse_job_status(const JobRecord& record, std::string_view answer, std::uint64_t tail) {
  constexpr std::string_view kMarker = "--TAIL--\n";
  std::string_view head = answer;
  std::string_view tail_text;
  // The script prints the marker before any log text, so the first hit splits the answer and a log
  // line such as "EXIT:0" is not taken for a status. Without a marker the whole answer is read as
  // head and the tail stays empty.
  if (auto at = answer.find(kMarker); at != std::string_view::npos) {
    head = answer.substr(0, at);
    tail_text = answer.substr(at + kMarker.size());
  }

  JobStatus status = job_status_of(record);
  bool reused = false, killed = false, running = false;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The shortest line known below, "EXIT:", has five characters, so shorter ones can be passed
    // over.
    if (line.size() <= 4) continue;
    if (line.starts_with("EXIT:")) {
      // An exit file that is empty or holds no number leaves exit_code unset, and the other lines
      // then decide the state.
      status.exit_code = parse_decimal<std::int64_t>(utf8::trim_space(line.substr(5)));
    } else if (line == "REUSED") {
      reused = true;
    } else if (line == "KILLED") {
      killed = true;
    } else if (line == "RUNNING") {
      running = true;
    } else if (line.starts_with("SIZE:")) {
      status.log_bytes = parse_decimal<std::uint64_t>(utf8::trim_space(line.substr(5))).value_or(0);
    }
  }
  // The order is the rule: a recorded exit code beats everything, and a live process beats the
  // killed file. KILLED with RUNNING gives Running, KILLED alone gives Killed, and no usable line
  // gives Lost.
  if (status.exit_code) status.state = RunState::Exited;
  else if (running) status.state = RunState::Running;
  else if (killed) status.state = RunState::Killed;
  else status.state = RunState::Lost;
  // These conditions hold only when the state came out as Lost, so the hint explains a loss and
  // does not appear beside another state.
  if (reused && !status.exit_code && !running && !killed) status.hint = std::string(kReusedHint);
  if (tail > 0) status.tail = clean_terminal_text(tail_text);

  return status;
}

asio::awaitable<Result<JobStatus>> query_job_status(ChannelSource source, JobRecord record, std::uint64_t tail) {
  std::string script = wrap_in_sh_c(std::string(kJobShellHelpers) + job_status_script(record, tail));
  auto run = exec_capture(std::move(source), std::move(script), {}, kJobCommandTimeout, false);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  // A timeout arrives as a successful outcome, so it is caught before parsing; otherwise a cut-off
  // answer could be read as a lost job.
  if (outcome->timed_out) co_return fail(ErrorCode::Timeout, "job status query timed out");
  auto text = decode_output_bytes(outcome->stdout_bytes, std::nullopt);
  co_return parse_job_status(record, text.text, tail);
}

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void update_job_state(const DataDir& dir, JobRecord& record, const JobStatus& status) {
  std::string name(run_state_name(status.state));
  // Polling a job whose state and exit code stay the same writes no file.
  if (record.last_state == name && record.exit_code == status.exit_code) return;
  record.last_state = std::move(name);
  record.exit_code = status.exit_code;
  (void)save_job_record(dir, record);
}

}  // namespace pelk
