#include "engine/jobs/job_launch.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text/random_id.h"
#include "core/text/redact.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "engine/files/file_helpers.h"
#include "engine/files/script_exit.h"
#include "engine/files/stdin_guard.h"
#include "engine/jobs/job_status.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {

const std::string_view kJobSetupScript =
    "umask 077; d=\"$HOME/.pelk/jobs\"; mkdir -p \"$d\" && chmod 700 \"$HOME/.pelk\" \"$d\" && cd \"$d\" || exit 1; "
    "find . -type f \\( -name 'j*.exit' -o -name 'j*.killed' \\) -mtime +30 2>/dev/null | while IFS= read -r f; do "
    "b=${f%.*}; rm -f \"$b.log\" \"$b.exit\" \"$b.pid\" \"$b.killed\" \"$b.env\"; done; pwd";

// The wrapper outlives TERM (a handler, not an ignore, so the command still gets TERM's default) and
// then writes no exit file, so a stopped job reads as killed. It stays while anything else of the job
// is left (what the command put in the background, or kept after ignoring TERM, in whatever group it
// put itself): its pid, the session's and group's id, is then never handed to another process, and
// `alive` on it means "something of the job still runs". Once the command has ended it ignores TERM,
// and so do the helpers it starts, so a stop cannot make it miss a member and go early. Where neither
// /proc nor `ps` can list the job the wrapper just ends.
const std::string& job_wrapper_script() {
  static const std::string script = fmt::format(
      "echo $$ > \"$3\"; if [ -f \"$4\" ]; then . \"$4\"; rm -f \"$4\"; fi; __pelk_k=; trap '__pelk_k=1' TERM; "
      "\"${{SHELL:-/bin/sh}}\" -c \"$1\"; __pelk_r=$?; [ -n \"$__pelk_k\" ] || {{ echo $__pelk_r > \"$2.tmp\" && mv "
      "\"$2.tmp\" \"$2\"; }}; trap '' TERM; {}while [ -n \"$(mb $$ 1)\" ]; do sleep 1; done",
      kJobMemberHelpers);
  return script;
}

namespace {

// The rest of the first line that starts with `prefix`, trimmed.
std::optional<std::string> first_line_value(std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with(prefix)) return std::string(utf8::trim_space(line.substr(prefix.size())));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string maybe_started_hint(const std::string& id) {
  return fmt::format("job {0} may have started on the host: `pelk job status {0}` tells, `pelk job rm {0}` stops it "
                     "and forgets it",
                     id);
}

// What is known of a job that was launched when its first status query failed.
JobStatus started_job_status(const JobRecord& record) {
  JobStatus status = job_status_of(record);
  status.state = RunState::Running;
  return status;
}

// The last line of the trimmed answer.
std::string last_line(std::string_view text) {
  text = utf8::trim_space(text);
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string build_env_file(const EnvPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += fmt::format("export {}={}\n", name, shell_quote(value));
  return out;
}

std::string build_job_launcher(const JobRecord& record, std::string_view command, const std::optional<std::string>& cwd,
                               const std::optional<std::string>& env_file, const StdinExpect& env_expect) {
  std::string out;
  if (env_file) {
    // A channel cut while the variables come in ends the input as their real end would: the job
    // would start with some of them missing or a secret cut short. They go to a name of this run's
    // own and become the environment file only when whole; otherwise nothing starts. Its traps
    // stay in the subshell: the job must not inherit an ignored SIGPIPE.
    out += "(umask 077; ";
    out += kHashPrelude;
    out += fmt::format("e={}; p=\"$e.$$.part\"; ", shell_quote(*env_file));
    out += exit_traps("rm -f \"$p\"");
    out += take_guarded_stdin("\"$p\"", env_expect);
    out += "mv -f \"$p\" \"$e\") || exit 1; ";
  }
  if (cwd && env_file) {
    // The shell's complaint about a missing folder comes once the variables are gone: with the
    // channel lost it would end the launcher (SIGPIPE) and leave them on the host.
    out += fmt::format("cd {0} 2>/dev/null || {{ rm -f {1}; cd {0}; exit 1; }}; ", shell_quote_path(*cwd),
                       shell_quote(*env_file));
  } else if (cwd) {
    out += fmt::format("cd {} || exit 1; ", shell_quote_path(*cwd));
  }
  out += kJobShellHelpers;
  const std::string pid_file = shell_quote(job_file_path(record, "pid"));
  const std::string log_file = shell_quote(job_file_path(record, "log"));
  const std::string args =
      fmt::format("pelk-job {} {} {} {}", shell_quote(command), shell_quote(job_file_path(record, "exit")), pid_file,
                  shell_quote(env_file ? std::string_view(*env_file) : std::string_view("/nonexistent")));
  // The log is 644 inside the owner-only jobs folder: nobody else reaches it, and a job run under
  // sudo (its log made by root) stays readable to the login that reads it.
  out += fmt::format(
      "rm -f {pid}; : > {log} && chmod 644 {log} || exit 1; W={w}; if command -v setsid >/dev/null 2>&1; then nohup "
      "setsid sh -c \"$W\" {args} >> {log} 2>&1 < /dev/null & elif command -v perl >/dev/null 2>&1; then nohup perl "
      "-e 'setpgrp(0,0); exec @ARGV' sh -c \"$W\" {args} >> {log} 2>&1 < /dev/null & else nohup sh -c \"$W\" {args} "
      ">> {log} 2>&1 < /dev/null & fi; i=0; while [ ! -s {pid} ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
      "P=$(cat {pid} 2>/dev/null); echo \"PID=$P\"; echo \"ST=$(st \"$P\")\"",
      fmt::arg("pid", pid_file), fmt::arg("log", log_file), fmt::arg("w", shell_quote(job_wrapper_script())),
      fmt::arg("args", args));
  return out;
}

Result<void> check_job_variable_names(const JobStartParams& params) {
  for (const auto* list : {&params.env, &params.env_secrets}) {
    for (const auto& [name, value] : *list) {
      if (!is_env_var_name(name)) return fail(ErrorCode::Usage, fmt::format("invalid variable name '{}'", name));
    }
  }
  return {};
}

asio::awaitable<Result<JobStatus>> job_start(ChannelSource source, DataDir dir, JobStartParams params,
                                             std::string shown_command, std::vector<std::string> secret_values,
                                             SudoSetting sudo) {
  struct Wipe {
    std::vector<std::string>& values;
    SudoSetting& sudo;
    ~Wipe() {
      wipe_secrets(values);
      if (sudo.password) wipe_secret(*sudo.password);
    }
  } wipe{secret_values, sudo};

  if (auto ok = check_job_variable_names(params); !ok) co_return fail(ok.error());

  auto setup = exec_capture_checked(source, wrap_in_sh_c(kJobSetupScript), kJobCommandTimeout);
  auto folder = co_await std::move(setup);
  if (!folder) co_return fail(folder.error());
  std::string remote_dir = last_line(*folder);
  if (remote_dir.empty()) co_return fail(ErrorCode::Remote, "could not create ~/.pelk/jobs on the remote host");

  JobRecord record{.id = "j" + random_id(6), .host = params.host, .command = std::move(shown_command),
                   .name = params.name, .cwd = params.cwd, .started_at = now_rfc3339(),
                   .remote_dir = std::move(remote_dir), .sudo = params.sudo, .last_state = std::string("running")};
  for (const auto& [variable, secret] : params.env_secrets) record.secret_names.push_back(secret);
  // The record exists before the job does: a job is never running on the host without one.
  if (auto saved = save_job_record(dir, record); !saved) co_return fail(saved.error());

  EnvPairs env = params.env;
  for (std::size_t i = 0; i < params.env_secrets.size() && i < secret_values.size(); ++i) {
    env.emplace_back(params.env_secrets[i].first, secret_values[i]);
  }
  std::optional<std::string> env_file;
  if (!env.empty()) env_file = job_file_path(record, "env");
  std::string env_text = build_env_file(env);
  for (auto& [name, value] : env) wipe_secret(value);

  RemoteCommandSpec spec{.command = wrap_in_sh_c(build_job_launcher(record, params.command, params.cwd, env_file,
                                                                    stdin_expect_of(env_text))),
                         .sudo = sudo,
                         .stdin_bytes = env_text};
  wipe_secret(env_text);
  auto plan = build_remote_command(spec);
  if (spec.sudo.password) wipe_secret(*spec.sudo.password);
  wipe_secret(spec.stdin_bytes);
  if (!plan) {
    remove_job_record(dir, record.id);
    co_return fail(plan.error());
  }
  std::vector<std::string> masked = plan->secrets;
  masked.insert(masked.end(), secret_values.begin(), secret_values.end());

  std::string stdin_bytes = std::move(plan->stdin_bytes);
  auto launch = exec_capture(source, std::move(plan->script), std::move(stdin_bytes), kJobCommandTimeout, false);
  wipe_secrets(plan->secrets);
  auto outcome = co_await std::move(launch);
  if (!outcome) {
    // The launcher may have run before the channel failed: the record stays so that the job, if it
    // started, can be found and stopped, and a retry does not run it a second time unseen.
    wipe_secrets(masked);
    Error error = outcome.error();
    error.hint = maybe_started_hint(record.id);
    co_return fail(std::move(error));
  }
  const std::string out = utf8::to_valid_lossy(outcome->stdout_bytes);
  auto pid_text = first_line_value(out, "PID=");
  std::optional<std::uint32_t> pid = pid_text ? parse_pid(*pid_text) : std::nullopt;
  if (outcome->exit_status != 0u || !pid) {
    std::string detail = mask_known_values(utf8::to_valid_lossy(outcome->stderr_bytes), masked);
    wipe_secrets(masked);
    // A launcher that stopped early (a missing working folder) leaves the environment file, secrets
    // in the clear, where no wrapper will source and delete it and no sweep will find it.
    if (env_file) {
      auto cleanup = exec_capture(source, wrap_in_sh_c("rm -f " + shell_quote(*env_file)), {}, kJobCommandTimeout, false);
      (void)co_await std::move(cleanup);
    }
    if (std::string cut = stdin_guard_detail(detail); env_file && !cut.empty()) {
      detail = fmt::format("environment file {}: {}; the job was not started", *env_file, cut);
    }
    std::string message = fmt::format("failed to start job: {}", utf8::trim_space(detail));
    // A launcher that exited with a failure stopped before it started anything. One that ended
    // otherwise (time-out, no pid in time) may have started the job after all: keep its record.
    if (outcome->exit_status && *outcome->exit_status != 0u) {
      remove_job_record(dir, record.id);
      co_return fail(ErrorCode::Remote, std::move(message));
    }
    co_return fail(ErrorCode::Remote, std::move(message), maybe_started_hint(record.id));
  }
  wipe_secrets(masked);
  record.pid = *pid;
  if (auto start = first_line_value(out, "ST="); start && !start->empty()) record.pid_start = std::move(*start);

  // From here on the job runs: whatever fails is reported beside its id, never as a failed start,
  // so that nobody starts it a second time.
  std::vector<std::string> warnings;
  if (auto saved = save_job_record(dir, record); !saved) {
    warnings.push_back(fmt::format("its pid could not be recorded ({}), so `pelk job kill` cannot signal it",
                                   saved.error().message));
  }

  co_await pause_for(std::chrono::milliseconds(300));
  auto query = query_job_status(source, record, 20);
  auto queried = co_await std::move(query);
  JobStatus status;
  if (queried) {
    status = std::move(*queried);
    update_job_state(dir, record, status);
  } else {
    status = started_job_status(record);
    warnings.push_back(fmt::format("its first status could not be read ({})", queried.error().message));
  }
  if (!warnings.empty()) {
    std::string joined;
    for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
    status.hint = fmt::format("job {0} started, but {1}; `pelk job status {0}` asks again", record.id, joined);
  } else if (status.state == RunState::Running) {
    status.hint = fmt::format(
        "`pelk job logs {0} --offset {1}` reads new output; `pelk job wait {0} --timeout 90s` blocks (exit 124 = still "
        "running)",
        record.id, status.log_bytes);
  }
  co_return status;
}

}  // namespace pelk
