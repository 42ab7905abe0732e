/*
 * Creates a folder for its owner alone and checks whether a folder is fit for private use.
 * Creation accepts a folder that is already there; owner and mode are judged only by the checks,
 * which return the reason for a refusal, or nothing when the folder passes.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.h"

namespace pelk {

Result<void> create_private_folder(const std::filesystem::path& path) {
  auto refuse = [&](int err) {
    return fail(ErrorCode::Io, fmt::format("create {}: {}", path.string(), system_error_text(err)));
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Result<void>{} : refuse(ENOTDIR);
  if (path.has_parent_path() && path.parent_path() != path) {
    std::error_code ec;
    // Missing parents get the ordinary mode under the umask; only the last folder is made 0700.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ErrorCode::Io, fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  }
  // Another process may have made the name since the look above, so EEXIST is let through and the
  // next stat settles whether it is a folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refuse(errno);
  if (::stat(path.c_str(), &st) != 0) return refuse(errno);
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR);
  return {};
}

std::optional<std::string> private_folder_refusal(const std::filesystem::path& path, bool follow_links) {
  struct stat st{};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fmt::format("it cannot be examined: {}", system_error_text(errno));
  // Can be true only when links are not followed, since stat looks through them.
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != ::geteuid()) return std::string("it belongs to another user");
  // Only write access counts: 0755 passes and 0775 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("other users can write to it");
  return std::nullopt;
}

std::optional<std::string> claim_private_folder(const std::filesystem::path& path) {
  // A mode others may write is the owner's own choice here (no folder inherits one), so it is
  // refused, never changed.
  return private_folder_refusal(path, true);
}

}  // namespace pelk
