/*
 * Wraps a script for `sh -c`, lets build_remote_command work out the sudo form and the standard
 * input, runs the result on an exec channel and masks the output before handing it back. The
 * plan's secrets are kept past the run because the masking needs them, and are wiped on both ways
 * out of it.
 */
#include "engine/files/file_op.h"

#include <fmt/format.h>

#include "core/text/redact.h"
#include "engine/exec/remote_command.h"
#include "engine/files/file_helpers.h"

namespace pelk {

asio::awaitable<Result<ExecOutcome>> run_remote_file_op(ChannelSource source, std::string script,
                                                        std::string stdin_bytes, SudoArg sudo,
                                                        std::chrono::seconds timeout, FileOpOutput output) {
  // Without sudo a stored password is left out of the plan and of the request.
  SudoSetting setting{.on = sudo.sudo, .password = sudo.sudo ? sudo.password : std::nullopt};
  auto plan = build_remote_command(
      {.command = wrap_in_sh_c(script), .sudo = setting, .stdin_bytes = std::move(stdin_bytes)});
  if (!plan) co_return fail(plan.error());
  ExecRequest request{.script = std::move(plan->script),
                      .stdin_bytes = std::move(plan->stdin_bytes),
                      .sudo = std::move(setting),
                      .timeout_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(timeout).count())};
  auto run = exec_on_channel(std::move(source), std::move(request));
  auto outcome = co_await std::move(run);
  std::vector<std::string> secrets = std::move(plan->secrets);
  if (!outcome) {
    wipe_secrets(secrets);
    co_return fail(outcome.error());
  }
  // Masked byte for byte: repairing the output as UTF-8 first would change a file in another
  // encoding.
  if (output == FileOpOutput::Shown) outcome->stdout_bytes = mask_known_values(outcome->stdout_bytes, secrets);
  outcome->stderr_bytes = mask_known_values(outcome->stderr_bytes, secrets);
  wipe_secrets(secrets);
  // Only a time limit turns into an error here; a script that failed is still a completed run, and
  // the caller judges its exit status.
  if (outcome->timed_out) {
    co_return fail(ErrorCode::Timeout, fmt::format("remote file operation timed out after {}s", timeout.count()));
  }
  co_return std::move(*outcome);
}

}  // namespace pelk
