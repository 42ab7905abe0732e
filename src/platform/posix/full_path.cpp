/*
 * Makes a path absolute from the current folder and folds "." and ".." as text, without resolving
 * links.
 */
#include "platform/full_path.h"

#include <system_error>

namespace pelk {

Result<std::filesystem::path> absolute_local_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(ErrorCode::Io, ec.message());
  return abs.lexically_normal();
}

}  // namespace pelk
