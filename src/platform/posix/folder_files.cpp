/*
 * Lists the regular files directly inside a folder, and removes single files, with one already
 * gone counted as removed.
 */
#include "platform/folder_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelk {

std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder) {
  std::vector<FolderFile> files;
  std::error_code ec;
  // An error ends the loop without being reported: an unreadable folder gives an empty list, a
  // later failure the files found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat keeps links out, even those to regular files.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    files.push_back(FolderFile{
        .path = it->path(),
        .size = static_cast<std::uint64_t>(st.st_size),
        .modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
    });
  }
  return files;
}

bool remove_folder_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace pelk
