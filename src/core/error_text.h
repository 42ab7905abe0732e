// The bound on an error's texts: an error may be built quoting a file, a server's text or a
// command's stderr whole, and every writer of an error (its JSON forms, the command line's error
// line, the logs) cuts it here, so no answer, record or line grows with what it quotes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelk {

// No error's message or hint is written longer than this.
inline constexpr std::size_t kErrorTextMaxBytes = 4096;

// `text` as it is when it holds at most `max_bytes`; else its head and its tail around a note of how
// many bytes were left out ("…[2093056 bytes cut]…"), each cut on a UTF-8 character boundary, the
// whole within `max_bytes` (a bound under 80 bytes keeps the head alone). The tail stays because a
// text's cause usually ends it.
std::string clip_text(std::string_view text, std::size_t max_bytes);

// clip_text to kErrorTextMaxBytes; a text within the bound costs one length check.
inline std::string bounded_error_text(std::string_view text) {
  return text.size() <= kErrorTextMaxBytes ? std::string(text) : clip_text(text, kErrorTextMaxBytes);
}

}  // namespace pelk
