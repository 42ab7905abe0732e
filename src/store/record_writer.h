// Writes one record's fields into the open table of a TOML document, in its field table's
// order, leaving out what the stored form leaves out: absent optionals, empty lists and maps,
// and flags that are false.
#pragma once

#include <span>

#include "store/record_fields.h"
#include "store/toml_writer.h"

namespace pelk {

// `R` is deduced from the span as well as the record, so a caller passes a real span or names `R`;
// a bare table array does not convert during deduction.
template <class R>
Result<void> write_record_fields(TomlDocument& doc, const R& record, std::span<const RecordField<R>> fields) {
  for (const auto& field : fields) {
    auto written = std::visit(
        [&](auto member) -> Result<void> {
          const auto& value = record.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          // A plain string is passed on without an emptiness test, unlike the lists and maps
          // below.
          if constexpr (std::is_same_v<T, std::string>) {
            return toml_write_text_field(doc, field.key, value);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return toml_write_optional_text_field(doc, field.key, value);
          } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            return toml_write_u16_field(doc, field.key, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            // A plain flag has no unset state, so false is expressed by writing nothing.
            return value ? toml_write_bool_field(doc, field.key, true) : Result<void>{};
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            // Here only an absent value is skipped. A remote with `read_only` false and
            // `path_style` set to false writes a line for `path_style` alone.
            return value ? toml_write_bool_field(doc, field.key, *value) : Result<void>{};
          } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
            return value ? toml_write_i64_field(doc, field.key, *value) : Result<void>{};
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return value.empty() ? Result<void>{} : toml_write_text_list_field(doc, field.key, value);
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            // The key is not passed on, so a second map field in a record could not be told apart
            // here and would need a call of its own.
            return value.empty() ? Result<void>{} : toml_write_algorithms_table(doc, value);
          } else if constexpr (std::is_same_v<T, std::optional<Facts>>) {
            return toml_write_facts_table(doc, value);
          } else {
            static_assert(std::is_same_v<T, std::optional<RemoteFacts>>);
            return toml_write_remote_facts_table(doc, value);
          }
        },
        field.member);
    // Stops at the first failure. Fields already written stay in `doc`, so the caller must not use
    // it as a finished document.
    if (!written) return written;
  }
  return {};
}

}  // namespace pelk
