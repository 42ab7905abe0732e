/*
 * Turns the reported path of the running program into the path other features should use. The
 * verbatim prefix goes first, then a program in a "deps" folder is looked for one level up. When
 * no regular file is found there, the path stands as it is after the first step.
 */
#include "platform/executable_path.h"

#include <string>

#include "platform/file_status.h"

namespace pelk {
namespace {

using Native = std::filesystem::path::string_type;

Native native_text(std::string_view ascii) { return Native(ascii.begin(), ascii.end()); }

// Whether a file name is Unicode the program can show: UTF-16 without a lone surrogate on
// Windows, UTF-8 elsewhere.
bool is_unicode_name(const Native& name) {
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<std::uint32_t>(name[i]);
    if constexpr (sizeof(typename Native::value_type) == 2) {
      if (c >= 0xDC00 && c <= 0xDFFF) return false;
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= name.size()) return false;
        const auto next = static_cast<std::uint32_t>(name[i + 1]);
        if (next < 0xDC00 || next > 0xDFFF) return false;
        i += 2;
        continue;
      }
      ++i;
    } else {
      const std::uint32_t b = c & 0xFF;
      std::size_t extra = 0;
      std::uint32_t lowest = 0;
      if (b < 0x80) {
        ++i;
        continue;
      }
      // 0xC0 and 0xC1 are left out because they could only start overlong forms.
      if (b >= 0xC2 && b <= 0xDF) {
        extra = 1;
        lowest = 0x80;
      } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        lowest = 0x800;
      } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3;
        lowest = 0x10000;
      } else {
        return false;
      }
      if (i + extra >= name.size()) return false;
      // The mask keeps the lead byte's own bits. For C3 A9 that is 3, and the loop makes it (3 <<
      // 6) | 0x29 = 0xE9.
      std::uint32_t code = b & (0x3F >> extra);
      for (std::size_t k = 1; k <= extra; ++k) {
        const std::uint32_t cont = static_cast<std::uint32_t>(name[i + k]) & 0xFF;
        if ((cont & 0xC0) != 0x80) return false;
        code = (code << 6) | (cont & 0x3F);
      }
      // The length alone does not prove the value: E0 80 80 decodes to 0, below 0x800, and ED A0
      // 80 to the surrogate 0xD800.
      if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
      i += extra + 1;
    }
  }
  return true;
}

bool is_regular_file_at(const std::filesystem::path& path) {
  // A status that cannot be read counts as no regular file, so the search just moves on.
  auto st = file_status(path);
  return st && st->kind == FileKind::Regular;
}

}  // namespace

std::filesystem::path settle_program_path(std::filesystem::path reported) {
  const Native verbatim = native_text("\\\\?\\");
  const Native verbatim_unc = native_text("\\\\?\\UNC\\");
  const Native& text = reported.native();
  // The UNC prefix starts with the plain one, hence the second test: cutting it there would leave
  // a relative path starting with "UNC".
  if (text.starts_with(verbatim) && !text.starts_with(verbatim_unc)) {
    reported = std::filesystem::path(text.substr(verbatim.size()));
  }
  // A program run from a build's deps folder (a test harness) stands for the one above it.
  const std::filesystem::path folder = reported.parent_path();
  const Native name = reported.filename().native();
  if (folder.filename() == "deps" && is_unicode_name(name)) {
    const std::filesystem::path above = folder.parent_path();
    // The exact name wins; "my_app" is tried as "my-app" only after it.
    if (is_regular_file_at(above / name)) return above / name;
    Native dashed = name;
    for (auto& c : dashed) {
      if (c == '_') c = '-';
    }
    if (is_regular_file_at(above / dashed)) return above / dashed;
  }
  return reported;
}

}  // namespace pelk
