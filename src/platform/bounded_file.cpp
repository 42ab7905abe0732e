#include "platform/bounded_file.h"

#include <fmt/format.h>

#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

std::string bound_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Error oversized_file_error(const std::filesystem::path& path, std::uint64_t size, const FileBound& bound) {
  return Error{bound.code,
               fmt::format("{} is {} bytes, more than the {} {} file may have", path_utf8(path), size,
                           bound_text(bound.max_bytes), bound.kind),
               std::nullopt};
}

Result<std::string> read_bounded_file(const std::filesystem::path& path, const FileBound& bound) {
  // The size first, so an oversized file is refused without a byte of it in memory.
  if (auto st = file_status(path); st && st->kind == FileKind::Regular && st->size > bound.max_bytes) {
    return fail(oversized_file_error(path, st->size, bound));
  }
  // One byte past the bound tells a file that grew after the look from one that fits.
  auto bytes = read_file_start(path, static_cast<std::size_t>(bound.max_bytes) + 1);
  if (!bytes) return bytes;
  if (bytes->size() > bound.max_bytes) {
    std::uint64_t size = bytes->size();
    if (auto st = file_status(path); st && st->size > size) size = st->size;
    return fail(oversized_file_error(path, size, bound));
  }
  return bytes;
}

bool names_file(const Error& error, const std::filesystem::path& path) {
  return error.message.starts_with(path_utf8(path));
}

Error naming_file(Error error, const std::filesystem::path& path, std::string_view lead) {
  if (names_file(error, path)) return error;
  error.message = fmt::format("{} {}: {}", lead, path_utf8(path), error.message);
  return error;
}

}  // namespace pelk
