/*
 * Turns a parsed job subcommand into one protocol request, sends it, and prints the answer with an
 * exit code. run_job_arm drives it: job_request picks the subcommand's builder from kJobRows,
 * run_job_command awaits the client, and print_job_answer picks the printer from the same row.
 * Builders report bad input as errors, so nothing is sent for it. Printers get the raw JSON
 * answer: those for a job's status or logs decode it into a typed record and fail if that fails,
 * while list, rm and prune read the JSON directly.
 */
#include "cli/commands/job.h"

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/commands/shared_args.h"
#include "cli/render/exec_text.h"
#include "cli/render/job_text.h"
#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "core/json/read.h"
#include "core/json/value.h"
#include "core/json/value_source.h"
#include "core/protocol/job_records.h"
#include "core/text/messages.h"
#include "engine/jobs/job_launch.h"

namespace pelk::cli {
namespace {

// Words are joined as they are, without quoting, so word boundaries are lost: `echo` and `a b`
// become `echo a b`. The blank depends on `out`, not on the position, so empty words at the front
// leave no leading blank.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported: the --env pairs, the
// --env-secret pairs, then the variable names of both together.
Result<Request> job_start_request(const JobCmd::Start& s) {
  auto env = parse_env_pairs(s.env, "--env");
  if (!env) return std::unexpected(std::move(env.error()));
  auto secrets = parse_env_pairs(s.env_secret, "--env-secret");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  JobStartParams params{.host = s.host, .command = join_words(s.command), .name = s.name, .cwd = s.cwd,
                        .sudo = s.sudo, .env = std::move(*env), .env_secrets = std::move(*secrets)};
  // The job's environment file exports each name: a name the shell refuses is refused here,
  // before anything is sent.
  if (auto names = check_job_variable_names(params); !names) return std::unexpected(std::move(names.error()));
  return Request{std::move(params)};
}

Result<Request> job_status_request(const JobCmd::Status& s) { return Request{req::JobStatus{s.id}}; }

// `offset` and `tail` may each be unset and are passed on as given; a combination of the two is
// not judged here.
Result<Request> job_logs_request(const JobCmd::Logs& l) {
  return Request{req::JobLogs{l.id, l.offset, l.tail, l.max_bytes}};
}

Result<Request> job_wait_request(const JobCmd::Wait& w) {
  auto ms = parse_duration_ms(w.timeout);
  if (!ms) return std::unexpected(std::move(ms.error()));
  return Request{req::JobWait{w.id, *ms, w.tail}};
}

Result<Request> job_kill_request(const JobCmd::Kill& k) { return Request{req::JobKill{k.id, k.signal}}; }

Result<Request> job_list_request(const JobCmd::List& l) { return Request{req::JobList{l.host, l.all}}; }

Result<Request> job_rm_request(const JobCmd::Rm& r) { return Request{req::JobRm{r.id}}; }

// The division drops the remainder: 1999 ms becomes 1 second, and an age below one second becomes
// 0.
Result<Request> job_prune_request(const JobCmd::Prune& p) {
  auto ms = parse_duration_ms(p.older_than);
  if (!ms) return std::unexpected(std::move(ms.error()));
  return Request{req::JobPrune{p.host, *ms / 1000}};
}

// The row is chosen by the subcommand that `cmd` holds, so builder and printer always come from
// the same row.
Result<Request> job_request(const JobCmd& cmd) { return row_of(kJobRows, cmd).arm.request(cmd); }

// decode_result takes its value over, hence the explicit copy of the const `result`. `waited`
// changes only the exit code, not what is printed.
Result<int> report_job_status(bool json, const JsonValue& result, bool waited) {
  auto status = decode_result<JobStatus>(JsonValue(result));
  if (!status) return std::unexpected(std::move(status.error()));
  if (json) print_json_line(result_json_text(*status));
  else print_text(render_job_record(*status, false));
  return job_status_exit_code(*status, waited);
}

// The exit code is 0 once the answer decodes, whatever state the job is in: a job that started and
// already failed still counts as started. With both --json and --quiet, JSON wins.
Result<int> print_job_started(const JobCmd::Start& s, bool json, const JsonValue& result) {
  auto status = decode_result<JobStatus>(JsonValue(result));
  if (!status) return std::unexpected(std::move(status.error()));
  if (s.quiet && !json) write_stdout(status->id + "\n");
  else print_job(json, *status);
  return 0;
}

Result<int> print_job_status(const JobCmd::Status&, bool json, const JsonValue& result) {
  return report_job_status(json, result, false);
}

// The exit code tells whether the logs could be read, not how the job ended.
Result<int> print_job_logs(const JobCmd::Logs&, bool json, const JsonValue& result) {
  auto logs = decode_result<JobLogs>(JsonValue(result));
  if (!logs) return std::unexpected(std::move(logs.error()));
  print_job_output(json, *logs);
  return 0;
}

// Differs from `status` only in the last argument, which lets a job that is still running give 124
// instead of 0.
Result<int> print_job_waited(const JobCmd::Wait&, bool json, const JsonValue& result) {
  return report_job_status(json, result, true);
}

Result<int> print_job_killed(const JobCmd::Kill&, bool json, const JsonValue& result) {
  return report_job_status(json, result, false);
}

// The rows are rendered without being decoded into a record first, so the shape of the answer is
// checked here. In JSON mode an empty list prints as an empty array, not as "no jobs".
Result<int> print_job_list(const JobCmd::List&, bool json, const JsonValue& result) {
  if (!result.is_array()) {
    JsonValue copy = result;
    JsonValueSource source(copy);
    return fail(ErrorCode::Internal,
                fmt::format("unexpected response: {}", json_invalid_type(source, "a sequence").text()));
  }
  if (json) {
    print_json_value(result);
  } else if (result.empty()) {
    write_stdout("no jobs\n");
  } else {
    std::string text;
    for (const JsonValue& row : result) text += render_job_list_row(row);
    write_stdout(text);
  }
  return 0;
}

Result<int> print_job_removed(const JobCmd::Rm& r, bool json, const JsonValue& result) {
  // A member that is missing or not a boolean counts as false, so an answer without these members
  // prints a plain "removed".
  auto flag = [&](const char* name) {
    const JsonValue* member = json_member(result, name);
    return member && member->is_boolean() && member->get<bool>();
  };
  std::string how;
  // `leftovers` matters only together with `killed`: it tells a job that had already exited, but
  // left processes behind, from one that was still running.
  if (flag("killed")) {
    how = flag("leftovers") ? "it had exited; processes it left running were stopped first"
                            : "it was running: killed first";
  }
  // What the job started in a session of its own was not stopped: said, never hidden in "killed".
  std::vector<std::uint64_t> outside;
  if (const JsonValue* pids = json_member(result, "outside"); pids && pids->is_array()) {
    for (const JsonValue& pid : *pids) {
      // Entries that are not unsigned numbers are skipped, so a negative number or a string in the
      // array is ignored rather than failing the command.
      if (pid.is_number_unsigned()) outside.push_back(pid.get<std::uint64_t>());
    }
  }
  // The separator appears only after an earlier remark: a killed job gives "it was running: killed
  // first; ..." while otherwise the text about outside processes stands alone.
  if (!outside.empty()) how += (how.empty() ? "" : "; ") + outside_job_text(outside);
  if (json) print_json_value(result);
  else write_stdout(fmt::format("job {} removed{}\n", r.id, how.empty() ? "" : " (" + how + ")"));
  return 0;
}

// Missing members count as zero. Three removed entries with `running_kept` 2 print "removed 3
// finished job(s); 2 unfinished kept"; with 0 kept the second half is dropped.
Result<int> print_job_pruned(const JobCmd::Prune&, bool json, const JsonValue& result) {
  const JsonValue* removed = json_member(result, "removed");
  const std::size_t count = removed && removed->is_array() ? removed->size() : 0;
  const std::uint64_t kept = json_count_member(result, "running_kept").value_or(0);
  if (json) {
    print_json_value(result);
  } else {
    write_stdout(fmt::format("removed {} finished job(s){}\n", count,
                             kept ? fmt::format("; {} unfinished kept", kept) : std::string()));
  }
  return 0;
}

// `cmd` must be the command the request was built from, since the printer expects the answer to
// that very request.
Result<int> print_job_answer(const JobCmd& cmd, bool json, const JsonValue& result) {
  return row_of(kJobRows, cmd).arm.print(cmd, json, result);
}

// The coroutine keeps references to its arguments, so the command, the request and the client
// context must all live until it has finished.
asio::awaitable<Result<int>> run_job_command(const JobCmd& cmd, const Request& request, ClientContext& client,
                                             bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_job_answer(cmd, json, *answer);
}

// `request` and `client` are locals that the coroutine refers to, so run_async_arm has to run it
// to its end before this function returns.
Result<int> run_job_arm(JobCmd& cmd, CommandContext& ctx) {
  auto request = job_request(cmd);
  if (!request) return std::unexpected(std::move(request.error()));
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_job_command(cmd, *request, client, ctx.json));
}

}  // namespace pelk::cli
