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
#include "core/overloaded.h"
#include "core/protocol/job_records.h"
#include "engine/jobs/job_launch.h"

namespace pelk::cli {
namespace {

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

Result<Request> job_request(const JobCmd& cmd) {
  using Cmd = JobCmd;
  return std::visit(
      Overloaded{
          [](const Cmd::Start& s) -> Result<Request> {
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
          },
          [](const Cmd::Status& s) -> Result<Request> { return Request{req::JobStatus{s.id}}; },
          [](const Cmd::Logs& l) -> Result<Request> {
            return Request{req::JobLogs{l.id, l.offset, l.tail, l.max_bytes}};
          },
          [](const Cmd::Wait& w) -> Result<Request> {
            auto ms = parse_duration_ms(w.timeout);
            if (!ms) return std::unexpected(std::move(ms.error()));
            return Request{req::JobWait{w.id, *ms, w.tail}};
          },
          [](const Cmd::Kill& k) -> Result<Request> { return Request{req::JobKill{k.id, k.signal}}; },
          [](const Cmd::List& l) -> Result<Request> { return Request{req::JobList{l.host, l.all}}; },
          [](const Cmd::Rm& r) -> Result<Request> { return Request{req::JobRm{r.id}}; },
          [](const Cmd::Prune& p) -> Result<Request> {
            auto ms = parse_duration_ms(p.older_than);
            if (!ms) return std::unexpected(std::move(ms.error()));
            return Request{req::JobPrune{p.host, *ms / 1000}};
          },
      },
      cmd.value);
}

Result<int> report_job_status(bool json, const JsonValue& result, bool waited) {
  auto status = decode_result<JobStatus>(JsonValue(result));
  if (!status) return std::unexpected(std::move(status.error()));
  if (json) print_json_line(result_json_text(*status));
  else print_text(render_job_record(*status, false));
  return job_status_exit_code(*status, waited);
}

Result<int> print_job_answer(const JobCmd& cmd, bool json, const JsonValue& result) {
  using Cmd = JobCmd;
  return std::visit(
      Overloaded{
          [&](const Cmd::Start& s) -> Result<int> {
            auto status = decode_result<JobStatus>(JsonValue(result));
            if (!status) return std::unexpected(std::move(status.error()));
            if (s.quiet && !json) write_stdout(status->id + "\n");
            else print_job(json, *status);
            return 0;
          },
          [&](const Cmd::Status&) { return report_job_status(json, result, false); },
          [&](const Cmd::Wait&) { return report_job_status(json, result, true); },
          [&](const Cmd::Kill&) { return report_job_status(json, result, false); },
          [&](const Cmd::Logs&) -> Result<int> {
            auto logs = decode_result<JobLogs>(JsonValue(result));
            if (!logs) return std::unexpected(std::move(logs.error()));
            print_job_output(json, *logs);
            return 0;
          },
          [&](const Cmd::List&) -> Result<int> {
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
          },
          [&](const Cmd::Rm& r) -> Result<int> {
            auto flag = [&](const char* name) {
              const JsonValue* member = json_member(result, name);
              return member && member->is_boolean() && member->get<bool>();
            };
            std::string_view how;
            if (flag("killed")) {
              how = flag("leftovers") ? " (it had exited; processes it left running were stopped first)"
                                      : " (it was running: killed first)";
            }
            if (json) print_json_value(result);
            else write_stdout(fmt::format("job {} removed{}\n", r.id, how));
            return 0;
          },
          [&](const Cmd::Prune&) -> Result<int> {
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
          },
      },
      cmd.value);
}

asio::awaitable<Result<int>> run_job_command(const JobCmd& cmd, const Request& request, ClientContext& client,
                                             bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_job_answer(cmd, json, *answer);
}

Result<int> run_job_arm(JobCmd& cmd, CommandContext& ctx) {
  auto request = job_request(cmd);
  if (!request) return std::unexpected(std::move(request.error()));
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_job_command(cmd, *request, client, ctx.json));
}

}  // namespace pelk::cli
