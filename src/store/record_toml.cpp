/*
 * Turns a TOML value into a stored record by walking the record's field table. Each public reader
 * converts its table once into reader fields and hands them, with a shape, to `toml_read_record`.
 * Each field calls `read_member`, which picks the conversion from the member's C++ type. A `facts`
 * member leads back into the public facts readers, so a host or remote and its nested table are
 * read in one pass.
 */
#include "store/record_toml.h"

#include "store/record_fields.h"

namespace pelk {
namespace {

// The choice is made at compile time from `Field`, so a plain and an optional member of the same
// type share one conversion and differ only in what `toml_set` assigns to.
template <class Field>
std::optional<TomlReadError> read_member(Field& field, const toml::node& value) {
  if constexpr (std::is_same_v<Field, std::string> || std::is_same_v<Field, std::optional<std::string>>) {
    return toml_set(field, toml_read_string(value));
  } else if constexpr (std::is_same_v<Field, std::uint16_t>) {
    return toml_set(field, toml_read_u16(value));
  } else if constexpr (std::is_same_v<Field, bool> || std::is_same_v<Field, std::optional<bool>>) {
    return toml_set(field, toml_read_bool(value));
  } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
    return toml_set(field, toml_read_i64(value));
  } else if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
    return toml_set(field, toml_read_string_list(value));
  } else if constexpr (std::is_same_v<Field, std::map<std::string, std::string>>) {
    return toml_set(field, toml_read_string_map(value));
  } else if constexpr (std::is_same_v<Field, std::optional<Facts>>) {
    return toml_set(field, read_host_facts_table(value));
  } else {
    // The last branch takes whatever is left, so this stops the build when a field type has no
    // conversion of its own.
    static_assert(std::is_same_v<Field, std::optional<RemoteFacts>>);
    return toml_set(field, read_remote_facts_table(value));
  }
}

// The reader's field table, made from the record's own field table.
template <class R, std::size_t N>
std::vector<TomlField<R>> reader_fields(const std::array<RecordField<R>, N>& fields) {
  std::vector<TomlField<R>> out;
  out.reserve(N);
  for (const auto& field : fields) {
    // The lambda keeps its own copy of the member pointer, and the visit turns it back into a
    // typed member of the record being filled. One field list therefore serves any number of
    // records.
    out.push_back({field.key, [member = field.member](R& record, const toml::node& value) {
                     return std::visit([&](auto m) { return read_member(record.*m, value); }, member);
                   }});
  }
  return out;
}

// The count in `length_expectation` is plain text: it has to follow the rows of `kHostFields`, 25
// now, and no check ties the two.
const TomlRecordShape kHostShape{.name = "struct Host",
                                 .required = {"alias", "host", "user"},
                                 .positional = true,
                                 .length_expectation = "struct Host with 25 elements"};
const TomlRecordShape kFactsShape{.name = "struct Facts"};
// The 16 here likewise has to follow the rows of `kRemoteFields`.
const TomlRecordShape kRemoteShape{.name = "struct Remote",
                                   .required = {"alias", "provider", "access_key_id"},
                                   .positional = true,
                                   .length_expectation = "struct Remote with 16 elements"};
const TomlRecordShape kRemoteFactsShape{.name = "struct RemoteFacts"};

}  // namespace

TomlResult<Host> read_host_table(const toml::node& value) {
  // Built on the first call and shared by later ones; the language makes this first initialisation
  // happen once even when threads race to it.
  static const auto fields = reader_fields(kHostFields);
  return toml_read_record<Host>(value, fields, kHostShape);
}

TomlResult<Facts> read_host_facts_table(const toml::node& value) {
  static const auto fields = reader_fields(kFactsFields);
  return toml_read_record<Facts>(value, fields, kFactsShape);
}

TomlResult<Remote> read_remote_table(const toml::node& value) {
  static const auto fields = reader_fields(kRemoteFields);
  return toml_read_record<Remote>(value, fields, kRemoteShape);
}

TomlResult<RemoteFacts> read_remote_facts_table(const toml::node& value) {
  static const auto fields = reader_fields(kRemoteFactsFields);
  return toml_read_record<RemoteFacts>(value, fields, kRemoteFactsShape);
}

}  // namespace pelk
