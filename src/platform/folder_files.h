// The plain files directly in one folder, with their sizes and change times, for the sweeps that
// bound a folder by age or by total size. Links, folders and other kinds are left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace pelk {

struct FolderFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// In no set order; an unreadable folder lists nothing, a file that went meanwhile is skipped.
std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder);

// Removes one listed file; false when it could not be removed (gone already counts as removed).
bool remove_folder_file(const std::filesystem::path& path);

}  // namespace pelk
