// How a failed parse reads: "error: ...", tips, the usage line and the pointer to --help.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelk::cli {

struct ParseErrorText {
  std::string message;                // after "error: "; may hold further indented lines
  std::string similar_kind;           // "subcommand", "argument" or "value"
  std::vector<std::string> similar;   // names close to what was typed
  std::vector<std::string> tips;      // further hints, one line each
  std::optional<std::string> usage;   // the usage line without its title
  bool help_pointer = true;           // ends with "For more information, try '--help'."
};

std::string render_parse_error(const ParseErrorText& e);

// Outcome of a parse that produced no command: an explicit help or version request, or a usage error.
struct ParseFailure {
  enum class Kind { Help, Version, Usage };
  Kind kind = Kind::Usage;
  std::string text;  // complete, ending in a newline

  bool to_stdout() const { return kind != Kind::Usage; }
  int exit_code() const { return kind == Kind::Usage ? 64 : 0; }
};

}  // namespace pelk::cli
