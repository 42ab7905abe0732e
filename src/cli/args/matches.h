// What the parser found for one command level, and the typed readers that move each value out of
// it into a record. The readers' own failures can only follow from a definition that disagrees
// with its reader; they are usage errors all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args/arg_spec.h"
#include "core/error.h"

namespace pelk::cli {

enum class ValueSource : std::uint8_t { Default, Env, CommandLine };

struct MatchedArg {
  const ArgSpec* spec = nullptr;
  ValueSource source = ValueSource::CommandLine;
  std::vector<std::string> values;
};

class Matches {
 public:
  struct Subcommand;

  const CommandSpec* command = nullptr;
  std::vector<MatchedArg> args;  // in the order they first appeared
  std::unique_ptr<Subcommand> subcommand;

  MatchedArg* find(std::string_view id);
  const MatchedArg* find(std::string_view id) const;
  bool has_explicit(std::string_view id) const;

  // Each reader takes its value out; a second read of the same id finds nothing.
  Result<std::string> take_text(std::string_view id);
  std::optional<std::string> take_optional_text(std::string_view id);
  std::vector<std::string> take_list(std::string_view id);
  Result<bool> take_flag(std::string_view id);
  Result<std::uint64_t> take_u64(std::string_view id);
  std::optional<std::uint64_t> take_optional_u64(std::string_view id);
  Result<std::size_t> take_usize(std::string_view id);
  std::optional<std::size_t> take_optional_usize(std::string_view id);
  Result<std::uint16_t> take_u16(std::string_view id);
  std::optional<std::uint16_t> take_optional_u16(std::string_view id);
  Result<std::filesystem::path> take_path(std::string_view id);
  std::optional<std::filesystem::path> take_optional_path(std::string_view id);

  // The chosen subcommand (its canonical name and matches), taken out; absent when none was given.
  std::optional<std::pair<std::string, Matches>> take_subcommand();

 private:
  std::optional<std::string> take_single(std::string_view id, ValueKind kind);
};

struct Matches::Subcommand {
  std::string name;
  Matches matches;
};

// The readers' failures.
Error missing_subcommand_error();
Error unknown_subcommand_error(std::string_view name);
Error missing_argument_error(std::string_view id);

}  // namespace pelk::cli
