#include "engine/exec/outputs_budget.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "engine/exec/output_capture.h"
#include "platform/folder_files.h"

namespace pelk {
namespace {

struct Budgets {
  std::mutex mutex;
  std::map<std::filesystem::path, std::uint64_t> totals;  // bytes counted in each folder
};

Budgets& budgets() {
  static Budgets b;
  return b;
}

// Counts the folder from the disk and removes its oldest files not in use until `bytes` fit
// below `goal`; returns the new total.
std::uint64_t make_room(const std::filesystem::path& folder, std::uint64_t goal, std::uint64_t bytes) {
  std::vector<FolderFile> files = list_folder_files(folder);
  std::uint64_t total = 0;
  for (const FolderFile& f : files) total += f.size;
  std::sort(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path < b.path;
  });
  for (const FolderFile& f : files) {
    if (total + bytes <= goal) break;
    if (capture_file_kept(f.path)) continue;
    if (remove_folder_file(f.path)) total -= f.size;
  }
  return total;
}

}  // namespace

bool reserve_outputs_room(const std::filesystem::path& folder, std::uint64_t cap, std::uint64_t bytes) {
  auto& b = budgets();
  std::lock_guard lock(b.mutex);
  auto [known, first] = b.totals.try_emplace(folder, 0);
  if (first) known->second = make_room(folder, cap, 0);
  if (known->second + bytes <= cap) {
    known->second += bytes;
    return true;
  }
  // Freed a tenth below the cap, so the next runs write for a while before the folder is counted
  // and swept again.
  known->second = make_room(folder, cap - cap / 10, bytes);
  if (known->second + bytes > cap) return false;
  known->second += bytes;
  return true;
}

}  // namespace pelk
