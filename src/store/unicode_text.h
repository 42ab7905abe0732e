// Small UTF-8 helpers the stores share: white-space trimming by the Unicode definition of white
// space, a validity check for text files, and reading a file that must be UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

// Length in bytes of the Unicode white-space character starting at `s[i]`, or 0 when the
// character there is not white space (ASCII blanks and controls 9..13, NEL, NBSP, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::size_t unicode_space_length(std::string_view s, std::size_t i);

std::string_view trim_unicode_space_start(std::string_view s);
std::string_view trim_unicode_space(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The text of the I/O error for a file whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Reads a whole file as UTF-8 text. None when the file does not exist; IO with the system's text
// when it exists but cannot be examined or read, or with kNotUtf8Text when it is not UTF-8.
Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path);

// The same without the UTF-8 check, for binary files.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace pelk
