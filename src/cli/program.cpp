#include "cli/program.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/cli.h"
#include "cli/daemon_command.h"
#include "cli/host_command.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/error_json.h"
#include "core/runtime.h"
#include "core/log/event_log.h"
#include "store/config.h"
#include "store/data_dir.h"

namespace pelk {
namespace {

int report_error(const Error& error, bool json) {
  if (json) {
    JsonValue out = JsonValue::object();
    out["error"] = error_to_value(error);
    std::string line = json_to_compact_text(out) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    std::string text = fmt::format("error[{}]: {}\n", error_code_name(error.code), error.message);
    if (error.hint) text += fmt::format("hint: {}\n", *error.hint);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  return error_exit_code(error.code);
}

// The commands that run on the run time; the rest of the runner arrives with its own step.
int run_with_runtime(const cli::Cli& parsed) {
  std::optional<std::string> home;
  if (parsed.home) home = parsed.home->string();
  auto dir = prepare_data_dir(home);
  if (!dir) return report_error(dir.error(), parsed.json);
  // The client's own events (daemon starts and upgrades); a daemon sets its log up itself.
  if (auto config = load_validated_config(*dir)) {
    init_event_log(dir->root, EventLogSettings{.enabled = config->event_log,
                                               .max_bytes = config->event_log_max_mb * 1048576,
                                               .keep = config->event_log_keep});
  }
  ClientContext ctx;
  ctx.dir = *dir;
  ctx.no_daemon = parsed.no_daemon;
  Runtime runtime;
  int code = runtime.block_on([&]() -> asio::awaitable<int> {
    Result<int> r = 0;
    if (const auto* daemon = std::get_if<cli::DaemonCmd>(&parsed.command.value)) {
      r = co_await cli::run_daemon_command(*daemon, ctx, parsed.json);
    } else {
      r = co_await cli::run_host_command(std::get<cli::HostCmd>(parsed.command.value), ctx, parsed.json);
    }
    if (!r) co_return report_error(r.error(), parsed.json);
    co_return *r;
  }());
  runtime.exit_process(code);
}

}  // namespace

int program_main(int argc, char** argv) {
  std::vector<std::string_view> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = cli::parse_cli(args, cli::process_env());
  if (!parsed) {
    const cli::ParseFailure& failure = parsed.error();
    std::FILE* out = failure.to_stdout() ? stdout : stderr;
    std::fwrite(failure.text.data(), 1, failure.text.size(), out);
    std::fflush(out);
    return failure.exit_code();
  }
  if (std::holds_alternative<cli::DaemonCmd>(parsed->command.value) ||
      std::holds_alternative<cli::HostCmd>(parsed->command.value)) {
    return run_with_runtime(*parsed);
  }
  // The other runners arrive with the engine; until then a well-formed command says so plainly.
  fmt::print(stderr, "error[INTERNAL]: `pelk {}` is not available in this build yet\n", parsed->command.name());
  return 125;
}

}  // namespace pelk
