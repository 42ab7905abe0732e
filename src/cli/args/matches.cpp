/*
 * Holds the values found for one command level and hands them out by id as typed results. Values
 * are stored as text; the typed readers go through take_single, which moves the text out, and
 * convert it afterwards. Conversion relies on the parser having checked the text, so it has no
 * error path of its own. Reading empties an entry but does not remove it.
 */
#include "cli/args/matches.h"

#include <cassert>

#include <fmt/format.h>

#include "cli/args/values.h"

namespace pelk::cli {

MatchedArg* Matches::find(std::string_view id) {
  for (MatchedArg& a : args) {
    if (a.spec->id == id) return &a;
  }
  return nullptr;
}

const MatchedArg* Matches::find(std::string_view id) const {
  for (const MatchedArg& a : args) {
    if (a.spec->id == id) return &a;
  }
  return nullptr;
}

// A value from the environment counts as explicit too. The answer stays the same after the value
// has been read, because the entry keeps its source.
bool Matches::has_explicit(std::string_view id) const {
  const MatchedArg* a = find(id);
  return a && a->source != ValueSource::Default;
}

std::optional<std::string> Matches::take_single(std::string_view id, ValueKind kind) {
  MatchedArg* a = find(id);
  if (!a || a->values.empty()) return std::nullopt;
  // Reading an argument as another kind than it stores is a fault of the definition, not of the input.
  assert(a->spec->kind == kind);
  (void)kind;
  std::string value = std::move(a->values.front());
  // Clearing is what makes a second read find nothing; without it the moved-from string would be
  // returned as a value. Any values after the first are dropped here, so repeatable arguments
  // belong to take_list.
  a->values.clear();
  return value;
}

Result<std::string> Matches::take_text(std::string_view id) {
  auto v = take_single(id, ValueKind::Text);
  if (!v) return fail(missing_argument_error(id));
  return std::move(*v);
}

std::optional<std::string> Matches::take_optional_text(std::string_view id) { return take_single(id, ValueKind::Text); }

// Gives an empty list both for an absent argument and for one already read. Unlike take_single, it
// does not compare the kind.
std::vector<std::string> Matches::take_list(std::string_view id) {
  MatchedArg* a = find(id);
  if (!a) return {};
  std::vector<std::string> out = std::move(a->values);
  a->values.clear();
  return out;
}

Result<bool> Matches::take_flag(std::string_view id) {
  auto v = take_single(id, ValueKind::Flag);
  if (!v) return fail(missing_argument_error(id));
  // Flags are stored as the words "true" and "false". The parser also stores "false" for a flag
  // that was not given, so a declared flag has a value to read.
  return *v == "true";
}

Result<std::uint64_t> Matches::take_u64(std::string_view id) {
  auto v = take_optional_u64(id);
  if (!v) return fail(missing_argument_error(id));
  return *v;
}

std::optional<std::uint64_t> Matches::take_optional_u64(std::string_view id) {
  auto v = take_single(id, ValueKind::U64);
  if (!v) return std::nullopt;
  return parse_unsigned_value(*v).value();
}

Result<std::size_t> Matches::take_usize(std::string_view id) {
  auto v = take_optional_usize(id);
  if (!v) return fail(missing_argument_error(id));
  return *v;
}

std::optional<std::size_t> Matches::take_optional_usize(std::string_view id) {
  auto v = take_single(id, ValueKind::Usize);
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(parse_unsigned_value(*v).value());
}

Result<std::uint16_t> Matches::take_u16(std::string_view id) {
  auto v = take_optional_u16(id);
  if (!v) return fail(missing_argument_error(id));
  return *v;
}

std::optional<std::uint16_t> Matches::take_optional_u16(std::string_view id) {
  auto v = take_single(id, ValueKind::U16);
  if (!v) return std::nullopt;
  // The cast does no range check and depends on the value having been limited to 0..=65535
  // earlier; 70000 would wrap to 4464.
  return static_cast<std::uint16_t>(parse_signed_value(*v).value());
}

Result<std::filesystem::path> Matches::take_path(std::string_view id) {
  auto v = take_optional_path(id);
  if (!v) return fail(missing_argument_error(id));
  return std::move(*v);
}

std::optional<std::filesystem::path> Matches::take_optional_path(std::string_view id) {
  auto v = take_single(id, ValueKind::Path);
  if (!v) return std::nullopt;
  return std::filesystem::path(std::move(*v));
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!subcommand) return std::nullopt;
  // Taking ownership leaves this level without a subcommand, so a second call returns nothing. The
  // emptied node is freed on return.
  std::unique_ptr<Subcommand> sub = std::move(subcommand);
  return std::pair<std::string, Matches>(std::move(sub->name), std::move(sub->matches));
}

Error missing_subcommand_error() { return error_usage("a subcommand is required but one was not provided"); }

Error unknown_subcommand_error(std::string_view name) {
  return error_usage(fmt::format("the subcommand '{}' wasn't recognized", name));
}

Error missing_argument_error(std::string_view id) {
  return error_usage(fmt::format("the following required argument was not provided: {}", id));
}

}  // namespace pelk::cli
