// Small helpers shared by the record readers of the command families.
#pragma once

#include <utility>

#include "cli/args/matches.h"
#include "core/error.h"

// Moves a read value into its field, or returns the reading error from the enclosing reader.
#define PELK_READ(field, expr)                                              \
  do {                                                                      \
    auto read_ = (expr);                                                    \
    if (!read_) return std::unexpected(std::move(read_.error()));           \
    (field) = std::move(*read_);                                            \
  } while (0)

namespace pelk::cli {

// Takes the chosen subcommand out of the matches; its absence is the reader's missing-subcommand error.
inline Result<std::pair<std::string, Matches>> take_required_subcommand(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return fail(missing_subcommand_error());
  return std::move(*sub);
}

}  // namespace pelk::cli
