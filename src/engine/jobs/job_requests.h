// The dispatch's eight job methods and the routines they share: the record and a connection for one
// job, the filters of `job list` and `job prune`, the list rows, and the liveness check that asks
// every host with unfinished jobs about all of them in one command, all hosts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/job_records.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"
#include "engine/jobs/job_record.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

struct Engine;

// A job's fresh status, or the error that kept its host from answering.
using JobOutcome = std::variant<JobStatus, Error>;
using JobOutcomes = std::map<std::string, JobOutcome>;

// The record by id and a pooled connection to its host; errors as they came.
asio::awaitable<Result<std::pair<JobRecord, PooledConnectionPtr>>> find_job_connection(std::shared_ptr<Engine> engine,
                                                                                       std::string id);

// `job list`: the asked host's records (every host's without one); unless `all`, finished ones
// seven days old or older are left out.
std::vector<JobRecord> filter_jobs_for_list(std::vector<JobRecord> records, const std::optional<std::string>& host,
                                            bool all);
// `job prune`: the asked host's records at least `older_than_secs` old, whatever their state.
std::vector<JobRecord> filter_jobs_for_prune(std::vector<JobRecord> records, const std::optional<std::string>& host,
                                             std::uint64_t older_than_secs);

// One row per record: id, host, name, command, started_at, state ("unknown" for an error or no
// state), exit_code, error.
JsonValue job_list_rows_to_value(const std::vector<JobRecord>& records, const JobOutcomes& outcomes);

// The combined status script of one host: the helpers, then "echo '@@JOB {id}'; {status}; " per job.
std::string host_jobs_script(const std::vector<JobRecord>& records);
// The statuses of an answer cut at "@@JOB "; sections of other ids are ignored, a repeat wins.
std::map<std::string, JobStatus> parse_host_jobs_answer(const std::vector<JobRecord>& records, std::string_view answer);

// Unfinished records only, one command per host, every host at once, each within `host_limit`
// (TIMEOUT "{host} did not answer within 20s").
asio::awaitable<JobOutcomes> check_jobs_liveness(std::shared_ptr<Engine> engine, std::vector<JobRecord> records,
                                                 std::chrono::milliseconds host_limit = std::chrono::seconds(20));

asio::awaitable<Result<JsonValue>> handle_job_start(const std::shared_ptr<Engine>& engine, JobStartParams& params,
                                                    RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_status(const std::shared_ptr<Engine>& engine, req::JobStatus& params,
                                                     RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_logs(const std::shared_ptr<Engine>& engine, req::JobLogs& params,
                                                   RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_wait(const std::shared_ptr<Engine>& engine, req::JobWait& params,
                                                   RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_kill(const std::shared_ptr<Engine>& engine, req::JobKill& params,
                                                   RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_rm(const std::shared_ptr<Engine>& engine, req::JobRm& params,
                                                 RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_list(const std::shared_ptr<Engine>& engine, req::JobList& params,
                                                   RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_job_prune(const std::shared_ptr<Engine>& engine, req::JobPrune& params,
                                                    RequestScope& scope);

}  // namespace pelk
