// A command family's subcommands as one table of rows, each naming the subcommand's definition, the
// reader that takes its record out of the parsed command line, and its arm: what runs it. The
// family's definition lists the rows' definitions, its reader finds the row of the subcommand the
// parser chose, and its arm runs the row of the record's alternative, so nothing keeps an order
// of its own; `rows_follow_alternatives` holds the rows to the order of the family's variant.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "cli/commands/read_util.h"
#include "core/error.h"

namespace pelk::cli {

// The position of T among a variant's alternatives; their count when T is none of them.
template <class T, class V>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
    return i;
  }();
};
template <class T, class V>
inline constexpr std::size_t alternative_index_v = AlternativeIndex<T, V>::value;

// A family's record holds one of its subcommands' records in `value`.
template <class Family>
using SubcommandVariant = decltype(Family::value);

// `Arm` is the family's own: a function that takes the family's record, or a few of them.
template <class Family, class Arm>
struct SubcommandRow {
  // The alternative of Family::value it reads and runs: the row's own index. A place the table
  // leaves without a row keeps the default, which matches no index.
  std::size_t alternative = static_cast<std::size_t>(-1);
  const CommandSpec* spec = nullptr;
  Result<Family> (*read)(Matches& m) = nullptr;
  Arm arm{};
};

// One row per alternative.
template <class Family, class Arm>
using SubcommandTable = std::array<SubcommandRow<Family, Arm>, std::variant_size_v<SubcommandVariant<Family>>>;

template <class Family, class Record, Result<Record> (*Read)(Matches&)>
Result<Family> read_into_family(Matches& m) {
  auto record = Read(m);
  if (!record) return fail(std::move(record.error()));
  return Family{std::move(*record)};
}

// An arm written for one record, called with the family's: `R fn(const Record&, A...)` becomes
// `R call(const Family&, A...)`. The row's alternative guarantees the record is the one it holds.
template <class Family, class Record, auto Fn>
struct OnRecord {
  static_assert(sizeof(Family) == 0, "an arm takes its subcommand's record as `const Record&` first");
};
template <class Family, class Record, class R, class... A, R (*Fn)(const Record&, A...)>
struct OnRecord<Family, Record, Fn> {
  static R call(const Family& family, A... args) {
    return Fn(*std::get_if<Record>(&family.value), std::forward<A>(args)...);
  }
};
template <class Family, class Record, auto Fn>
inline constexpr auto on_record = &OnRecord<Family, Record, Fn>::call;

// The row of the subcommand whose record is `Record`: its definition, its reader, and its arm made
// of `Arms` (one function for most families, a few for those that build a request first).
template <class Family, class Arm, class Record, Result<Record> (*Read)(Matches&), auto... Arms>
constexpr SubcommandRow<Family, Arm> subcommand_row(const CommandSpec& spec) {
  return {alternative_index_v<Record, SubcommandVariant<Family>>, &spec, &read_into_family<Family, Record, Read>,
          Arm{on_record<Family, Record, Arms>...}};
}

// A row out of place would read one subcommand's arguments into another's record, or run
// another's arm; a missing row would leave a subcommand without either.
template <class Row, std::size_t N>
constexpr bool rows_follow_alternatives(const std::array<Row, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].alternative != i) return false;
  }
  return true;
}

// The rows' definitions in row order: the family definition's subcommands, as help lists them.
template <class Row, std::size_t N>
constexpr std::array<const CommandSpec*, N> row_specs(const std::array<Row, N>& rows) {
  std::array<const CommandSpec*, N> specs{};
  for (std::size_t i = 0; i < N; ++i) specs[i] = rows[i].spec;
  return specs;
}

// The row of the subcommand named `name` in full (the parser gives the full name for an alias
// too); null for a name no row has.
template <class Row, std::size_t N>
const Row* find_subcommand_row(const std::array<Row, N>& rows, std::string_view name) {
  for (const Row& row : rows) {
    if (row.spec->name == name) return &row;
  }
  return nullptr;
}

// Reads the family's record: the chosen subcommand's row reads it out of that subcommand's matches.
template <class Family, class Arm, std::size_t N>
Result<Family> read_chosen_subcommand(const std::array<SubcommandRow<Family, Arm>, N>& rows, Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  auto& [name, sub_matches] = *sub;
  if (const auto* row = find_subcommand_row(rows, name)) return row->read(sub_matches);
  return fail(unknown_subcommand_error(name));
}

// The row of the subcommand the family's record holds.
template <class Family, class Arm, std::size_t N>
const SubcommandRow<Family, Arm>& row_of(const std::array<SubcommandRow<Family, Arm>, N>& rows, const Family& family) {
  return rows[family.value.index()];
}

}  // namespace pelk::cli
