#include "cli/program.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/cli.h"

namespace pelk {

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
  // The runners arrive with the engine; until then a well-formed command says so plainly.
  fmt::print(stderr, "error[INTERNAL]: `pelk {}` is not available in this build yet\n", parsed->command.name());
  return 125;
}

}  // namespace pelk
