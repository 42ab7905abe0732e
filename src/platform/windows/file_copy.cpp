#include "platform/file_copy.h"

#include "platform/not_yet.h"

namespace pelk {

Result<CopyOutcome> copy_file_exclusive(const std::filesystem::path&, const std::filesystem::path&) {
  return fail(not_available_yet("exclusive file copy"));
}

bool name_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

Result<void> create_private_folders(const std::filesystem::path&) {
  return fail(not_available_yet("owner-only folders"));
}

}  // namespace pelk
