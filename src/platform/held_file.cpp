/*
 * Opens the file without following a link and takes its status from the open handle, not the name,
 * so both describe one file.
 */
#include "platform/held_file.h"

namespace pelk {

Result<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  auto file = FileHandle::open(path, FileOpenMode{.read = true, .no_follow = true, .for_replace = true});
  if (!file) return std::unexpected(std::move(file.error()));
  auto status = file->status();
  if (!status) return std::unexpected(std::move(status.error()));
  return HeldFile(std::move(*file), path, *status);
}

}  // namespace pelk
