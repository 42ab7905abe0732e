#include "store/unicode_text.h"

#include "platform/file_status.h"
#include "platform/fs.h"

namespace pelk {

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  // Only a file that is certainly absent counts as missing; one that cannot be examined must
  // never be taken for absent, or a caller would replace it.
  auto st = file_status(path);
  if (!st) return fail(st.error());
  if (st->kind == FileKind::Missing) return std::optional<std::string>{};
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
