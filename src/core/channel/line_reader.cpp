/*
 * Gathers the chunks of one line, compares its start with an optional expected prefix as bytes
 * arrive, and settles the result in one place, reached by a line feed or by the end of the stream.
 */
#include "core/channel/line_reader.h"

#include <algorithm>

#include "core/channel/daemon_refusal.h"
#include "core/text/utf8.h"

namespace pelk {

std::string expected_token_prefix(std::string_view token) {
  std::string prefix = "{\"token\":\"";
  prefix += token;
  prefix += '"';
  return prefix;
}

JsonLineReader::JsonLineReader(std::optional<std::string> expected_prefix, std::size_t max_bytes)
    : prefix_(std::move(expected_prefix)), max_bytes_(max_bytes), confirmed_(!prefix_) {}

std::optional<Result<std::string>> JsonLineReader::feed(std::string_view chunk) {
  auto feed_pos = chunk.find('\n');
  bool ended = feed_pos != std::string_view::npos;
  line_.append(chunk.substr(0, ended ? feed_pos : chunk.size()));
  if (!confirmed_) {
    // Checked on every chunk, so a stranger is refused after its first bytes, not a whole line.
    std::size_t n = std::min(prefix_->size(), line_.size());
    // Only the overlap is compared: with a 60-byte prefix and 10 bytes held, n is 10, and the line
    // stays unconfirmed until it holds all 60.
    if (line_.compare(0, n, *prefix_, 0, n) != 0) return fail(invalid_token_error());
    confirmed_ = line_.size() >= prefix_->size();
  }
  if (ended) return complete();
  if (line_.size() > max_bytes_) return fail(ErrorCode::Internal, "IPC message too large");
  return std::nullopt;
}

Result<std::string> JsonLineReader::finish() { return complete(); }

Result<std::string> JsonLineReader::complete() {
  // An unconfirmed line here matches the prefix but stops short of it; an empty one passes as an
  // empty text.
  if (!confirmed_ && !line_.empty()) return fail(invalid_token_error());
  if (!utf8::is_valid(line_)) return fail(ErrorCode::Internal, "IPC message is not UTF-8");
  return std::move(line_);
}

}  // namespace pelk
