// Starting a background job: the job folder on the host ($HOME/.pelk/jobs, old jobs' files swept),
// the environment file that carries the job's variables on standard input, the launcher that
// detaches the job (setsid, else perl setpgrp, else plain nohup) and reads back its pid and start
// marker, the local record, and the job's first status.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/job_records.h"
#include "core/protocol/request.h"
#include "engine/exec/exec_channel.h"
#include "engine/exec/remote_command.h"
#include "engine/files/stdin_guard.h"
#include "engine/jobs/job_record.h"
#include "store/data_dir.h"

namespace pelk {

// Makes the folder (mode 700), deletes the files of jobs whose exit or kill mark is older than 30
// days, prints the folder's absolute path.
extern const std::string_view kJobSetupScript;
// Run by the launcher as `sh -c "$W" pelk-job COMMAND EXIT_FILE PID_FILE ENV_FILE`.
const std::string& job_wrapper_script();

// "export NAME=VALUE\n" per pair, the value shell-quoted.
std::string build_env_file(const EnvPairs& pairs);

// The launcher script; `env_file` only when the job has variables, whose file text (standard
// input) must come to `env_expect`, or the launcher exits 1 with the stdin guard's marker.
std::string build_job_launcher(const JobRecord& record, std::string_view command, const std::optional<std::string>& cwd,
                               const std::optional<std::string>& env_file, const StdinExpect& env_expect);

// USAGE "invalid variable name '{}'" for the first name (env, then env_secrets) that is not a shell
// name (the rule exec applies: a letter or '_', then letters, digits and '_'); the environment file
// exports them, and the shell refuses any other name.
Result<void> check_job_variable_names(const JobStartParams& params);

// Starts the job. `secret_values` holds one value per env_secrets entry (extra entries on either
// side are dropped); `sudo` runs the launcher under sudo. Answers the first status, with a hint
// naming `pelk job logs` and `pelk job wait` while the job runs. The record is saved before the
// launch; once the launcher has reported the job's pid the start never fails: a record that could
// not be updated or a first status that could not be read is told in the hint beside the job's id.
// A launch whose outcome is unknown keeps the record and names the id in the error's hint.
// `shown_command` is the command as the record keeps it and every answer shows it (the secrets it
// holds masked); the host runs `params.command`.
asio::awaitable<Result<JobStatus>> job_start(ChannelSource source, DataDir dir, JobStartParams params,
                                             std::string shown_command, std::vector<std::string> secret_values,
                                             SudoSetting sudo);

}  // namespace pelk
