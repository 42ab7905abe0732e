#include "cli/program.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/commands/cli.h"
#include "cli/render/output.h"
#include "cli/runner.h"
#include "core/error_text.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/error_json.h"
#include "core/text/terminal_text.h"
#include "core/time.h"
#include "platform/broken_pipe.h"
#include "platform/console_output.h"

namespace pelk {
namespace {

// An error text as the terminal shows it: cut to the bound every writer of an error holds it to, and
// cut again when its escaped controls made it longer.
std::string shown_text(std::string_view text) {
  std::string shown = escape_controls(bounded_error_text(text));
  if (shown.size() > kErrorTextMaxBytes) shown = bounded_error_text(shown);
  return shown;
}

// Under --json one line on standard output whose only member is `error`; else the error line
// and the hint line on standard error.
void report_error(const Error& error, bool json) {
  if (json) {
    std::string out = "{\"error\":";
    serialize_error(error, out);
    out += '}';
    print_json_line(out);
    return;
  }
  // An error's text often quotes a server (its stderr, a probe's output, a file name from a
  // listing): none of its escapes or controls may reach the terminal, nor a character that reorders
  // what it shows. They are shown as rows show names, never dropped, so a name in an error is one
  // the user can find; and a line feed cannot start a line of its own that reads as a hint.
  std::string text = fmt::format("error[{}]: {}\n", error_code_name(error.code), shown_text(error.message));
  if (error.hint) text += fmt::format("hint: {}\n", shown_text(*error.hint));
  write_stderr(text);
}

void log_cli_event(const std::string& command, int exit_code, const Error* error,
                   std::chrono::steady_clock::time_point start) {
  JsonValue fields = JsonValue::object();
  fields["command"] = command;
  fields["exit_code"] = exit_code;
  fields["error_code"] = error ? JsonValue(std::string(error_code_name(error->code))) : JsonValue(nullptr);
  fields["ms"] = ms_since(start);
  log_event("cli", std::move(fields));
}

}  // namespace

int program_main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  // A reader that goes away early must not end the command: a failed write is simply dropped.
  ignore_broken_pipe_signal();
  // A Windows console shows the UTF-8 output and escape sequences as they are meant.
  prepare_console_output();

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

  const std::string command = cli::command_path(parsed->command);
  Result<int> outcome = cli::run_command(*parsed);
  int exit_code = 0;
  if (outcome) {
    exit_code = *outcome;
  } else {
    report_error(outcome.error(), parsed->json);
    exit_code = error_exit_code(outcome.error().code);
  }
  log_cli_event(command, exit_code, outcome ? nullptr : &outcome.error(), start);
  // An arm that ran on the run time leaves through it: tasks still running get a short grace.
  cli::leave_run_time(exit_code);
  std::fflush(stdout);
  return exit_code;
}

}  // namespace pelk
