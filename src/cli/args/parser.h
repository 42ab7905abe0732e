// The parser: matches the words of a command line against a command tree and yields the matches
// of every level, or the help, version or usage-error text to print.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "cli/args/arg_spec.h"
#include "cli/args/command_view.h"
#include "cli/args/matches.h"
#include "cli/args/parse_error.h"

namespace pelk::cli {

struct ParseSettings {
  std::string_view version;  // printed after the root's name by --version
  EnvLookup env;             // empty: no variables are read
};

// `args` excludes the program name.
std::expected<Matches, ParseFailure> parse_command_line(const CommandSpec& root, std::span<const std::string_view> args,
                                                        const ParseSettings& settings);

}  // namespace pelk::cli
