#include "store/unicode_text.h"

#include <fmt/format.h>

#include "platform/file_status.h"

namespace pelk {
namespace {

// "line L, column C" of the first byte that is not UTF-8, columns counted in characters as the
// TOML reader counts them, so the user can find it.
std::string first_invalid_place(std::string_view bytes) {
  std::size_t line = 1, column = 1;
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto step = utf8::step(bytes, pos);
    if (step.kind != utf8::Step::Valid) break;
    if (bytes[pos] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    pos += step.length;
  }
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, const FileBound& bound) {
  // Only a file that is certainly absent counts as missing; one that cannot be examined must
  // never be taken for absent, or a caller would replace it.
  auto st = file_status(path);
  if (!st) return fail(st.error());
  if (st->kind == FileKind::Missing) return std::optional<std::string>{};
  auto bytes = read_bounded_file(path, bound);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path,
                                                            const FileBound& bound) {
  auto bytes = read_file_if_exists(path, bound);
  if (!bytes) return bytes;
  if (*bytes && !utf8::is_valid(**bytes)) {
    return fail(ErrorCode::Io, fmt::format("{} ({})", kNotUtf8Text, first_invalid_place(**bytes)));
  }
  return bytes;
}

}  // namespace pelk
