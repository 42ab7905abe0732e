// Reading the stores' text files, which must be UTF-8. Trimming and validity checks are the
// shared ones of core/text/utf8.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/bounded_file.h"
#include "core/text/utf8.h"

namespace pelk {

// The text of the I/O error for a file whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Reads a whole file as UTF-8 text. None when the file does not exist; IO with the system's text
// when it exists but cannot be examined or read, or with kNotUtf8Text and where the first such
// byte stands ("(line L, column C)") when it is not UTF-8; the bound's error (naming the file and
// its size) when it is larger than `bound` allows.
Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path,
                                                            const FileBound& bound);

// The same without the UTF-8 check, for binary files.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, const FileBound& bound);

}  // namespace pelk
