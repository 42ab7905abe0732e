#include "store/unicode_text.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.h"

namespace pelk {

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
  if (*bytes && !utf8::is_valid(**bytes)) return fail(ErrorCode::Io, std::string(kNotUtf8Text));
  return bytes;
}

}  // namespace pelk
