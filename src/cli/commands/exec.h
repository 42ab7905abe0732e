// `pelk exec`: a remote command in the foreground (one exec result per host), or started as a
// recoverable operation under an id. The arguments are worked out into requests first, so
// nothing is sent for a bad argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/exec_args.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// What an exec call sends: `exec`, or `exec_start` under `id` and, with --yield, an
// `operation_wait` of `yield_ms`.
struct ExecPlan {
  ExecParams params;
  bool operation = false;  // --no-wait or --yield
  std::string id;
  std::optional<std::uint64_t> yield_ms;
};

// Where the remote command's input and a new operation id come from.
// Input for the remote command travels inside one request line (base64, at most 256 MiB), so
// exec takes at most this much of it; bigger data goes by cp or file write.
inline constexpr std::size_t kMaxExecInputBytes = std::size_t{128} << 20;

// Each reader returns at most `max_bytes` + 1 bytes: one more than the limit says "too big"
// without reading the rest.
struct ExecSources {
  std::function<Result<std::string>(const std::filesystem::path&, std::size_t max_bytes)> read_file;
  std::function<Result<std::string>(std::size_t max_bytes)> read_stdin;
  // The size of a regular file, when known without reading it: an input over the limit is refused
  // at once instead of after reading the limit's worth of it. May be empty.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> file_size;
  std::function<std::string()> new_id;
  std::size_t max_input = kMaxExecInputBytes;
};
// The process's own: the file system, standard input, 16 random characters.
ExecSources process_exec_sources();

// The checks and conversions in their order: --id needs --no-wait or --yield; the input (a file
// that cannot be read is NOT_FOUND "{path}: {cause}"); --timeout; --env, then --env-secret;
// --yield last.
Result<ExecPlan> plan_exec(const ExecArgs& args, const ExecSources& sources);
// The first request of the plan: `exec` or `exec_start`. The plan's parameters move into it, so
// a large input is not copied; the rest of the plan (id, wait) stays.
Request exec_request(ExecPlan& plan);

// Runs the plan and prints its answer; the exit code is the results' or the operation's.
asio::awaitable<Result<int>> run_exec(ExecPlan& plan, ClientContext& client, bool json);

// The runner's row.
Result<int> run_exec_arm(ExecArgs& args, CommandContext& ctx);

}  // namespace pelk::cli
