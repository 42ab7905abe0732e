// The failure of reading a record from JSON: one message in the fixed wording readers share, and the
// line and column where a text reader stood (values held in memory carry no position).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace pelk {

struct JsonPosition {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes within the line

  bool operator==(const JsonPosition&) const = default;
};

struct DecodeError {
  std::string message;
  std::optional<JsonPosition> position;

  // The message, followed by " at line {} column {}" when the error has a position.
  std::string text() const;

  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using DecodeStatus = Decoded<void>;

inline std::unexpected<DecodeError> decode_fail(DecodeError error) { return std::unexpected(std::move(error)); }

}  // namespace pelk
