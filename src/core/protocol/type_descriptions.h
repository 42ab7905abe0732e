// The fixed texts by which readers name what they expect in decoding errors ("struct ExecParams",
// "struct ExecParams with 12 elements", "adjacently tagged enum Request", ...), and how the sides of the
// local channel wrap a decoding error into their own error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/decode_error.h"

namespace pelk {

inline constexpr std::string_view kRequestDescription = "adjacently tagged enum Request";
inline constexpr std::string_view kResponseOkDescription = "struct variant Response::Ok";
inline constexpr std::string_view kResponseErrDescription = "struct variant Response::Err";
// A response line that is neither form; the two form descriptions do not appear in it.
inline constexpr std::string_view kUntaggedResponseMismatch = "data did not match any variant of untagged enum Response";
inline constexpr std::string_view kFieldIdentifierDescription = "field identifier";
inline constexpr std::string_view kVariantIdentifierDescription = "variant identifier";

// One record of the channel: "struct {name}", and with an array form "struct {name} with {N} elements".
struct RecordDescription {
  std::string_view name;
  std::optional<std::size_t> array_members;  // none: no array-form text

  std::string description() const;
  std::string array_description() const;  // empty without an array form
};

// Every record the channel's readers name, in one table; a row's member count comes from the record's schema.
std::span<const RecordDescription> record_descriptions();
const RecordDescription* find_record_description(std::string_view name);
// "struct variant Request::{Variant}" for a method whose params are the variant's own fields.
std::string request_variant_description(std::string_view variant);

// The client's wrappings (no hint): a response line that does not read, and a result that does not read
// as the record the command expects. Both are INTERNAL.
Error bad_daemon_response_error(const DecodeError& error);
Error unexpected_response_error(const DecodeError& error);

}  // namespace pelk
