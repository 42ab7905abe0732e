#include "platform/folder_files.h"

namespace pelk {

// Nothing is listed until the Windows step writes it; callers treat that as an empty folder.
std::vector<FolderFile> list_folder_files(const std::filesystem::path&) { return {}; }

bool remove_folder_file(const std::filesystem::path&) { return false; }

}  // namespace pelk
