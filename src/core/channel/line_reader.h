// The line framing of the local channel: one compact JSON value and a line feed per message.
// The reader gathers one line chunk by chunk, refuses it as soon as its first bytes differ from an
// expected prefix (the daemon's token), and caps how much it holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

inline constexpr std::size_t kMaxLineBytes = 268435456;  // 256 MiB
inline constexpr std::size_t kLineReadChunk = 8192;

// `{"token":"` + token + `"`: how every genuine request line to a daemon begins.
std::string expected_token_prefix(std::string_view token);

class JsonLineReader {
 public:
  explicit JsonLineReader(std::optional<std::string> expected_prefix = std::nullopt,
                          std::size_t max_bytes = kMaxLineBytes);

  // Takes the next chunk read from the stream. None while the line goes on; else the line
  // (without its line feed) or the refusal: DAEMON "invalid daemon token", INTERNAL "IPC message
  // too large", INTERNAL "IPC message is not UTF-8". Bytes after the line feed are dropped.
  std::optional<Result<std::string>> feed(std::string_view chunk);
  // The stream ended before a line feed: the line so far (possibly empty) or its refusal.
  Result<std::string> finish();

 private:
  Result<std::string> complete();

  std::optional<std::string> prefix_;
  std::size_t max_bytes_;
  std::string line_;
  bool confirmed_;
};

}  // namespace pelk
