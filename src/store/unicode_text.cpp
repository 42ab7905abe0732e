#include "store/unicode_text.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.h"

namespace pelk {

std::size_t unicode_space_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2) return 0;
  auto rest = s.substr(i);
  for (std::string_view sp : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                              "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (rest.starts_with(sp)) return sp.size();
  }
  // U+2000..U+200A
  if (rest.size() >= 3 && rest.starts_with("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

std::string_view trim_unicode_space_start(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = unicode_space_length(s, b);
    if (!len) break;
    b += len;
  }
  return s.substr(b);
}

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_unicode_space_start(s);
  std::size_t e = s.size();
  while (e > 0) {
    // Step back over one UTF-8 character.
    std::size_t start = e - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = unicode_space_length(s, start);
    if (!len || start + len != e) break;
    e = start;
  }
  return s.substr(0, e);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is certainly absent counts as missing; one that cannot be examined must
    // never be taken for absent, or a caller would replace it.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(ErrorCode::Io, system_error_text(errno));
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path) {
  auto bytes = read_file_if_exists(path);
  if (!bytes) return bytes;
  if (*bytes && !is_valid_utf8(**bytes)) return fail(ErrorCode::Io, std::string(kNotUtf8Text));
  return bytes;
}

}  // namespace pelk
