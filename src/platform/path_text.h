// Path text is UTF-8 everywhere in the program. std::filesystem speaks the system's own form
// (bytes here; UTF-16 on Windows, where string() would give the ANSI code page), so paths turn
// into text and back only through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelk {

inline std::string path_utf8(const std::filesystem::path& p) {
  std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace pelk
