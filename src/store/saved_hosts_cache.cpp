#include "store/saved_hosts_cache.h"

#include <map>
#include <mutex>
#include <optional>

#include "platform/file_status.h"
#include "store/hosts_file.h"

namespace pelk {
namespace {

// Device, inode, size and both change stamps: a file rewritten or replaced differs in one.
using FileVersion = FileStatus;

// None when the file cannot be examined (missing included): such reads are never kept.
std::optional<FileVersion> version_of(const std::filesystem::path& path) {
  auto status = file_status(path);
  if (!status || status->kind == FileKind::Missing) return std::nullopt;
  return *status;
}

// A version that does not read keeps its error: every request would otherwise read and parse the
// whole damaged file again (a file of hundreds of megabytes, seconds each).
struct Entry {
  FileVersion version;
  Result<std::shared_ptr<const std::vector<Host>>> hosts;
};

struct Cache {
  std::mutex mutex;
  std::map<std::filesystem::path, Entry> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// A daemon has one data folder; test programs make many. Past this, start afresh.
constexpr std::size_t kMaxEntries = 16;

}  // namespace

Result<std::shared_ptr<const std::vector<Host>>> saved_hosts_snapshot(const HostStore& store) {
  const auto& path = store.hosts_path;
  auto before = version_of(path);
  if (before) {
    std::lock_guard lock(cache().mutex);
    auto it = cache().entries.find(path);
    if (it != cache().entries.end() && it->second.version == *before) return it->second.hosts;
  }
  auto loaded = load_hosts_file(path);
  Result<std::shared_ptr<const std::vector<Host>>> hosts = std::unexpected(Error{});
  if (loaded) {
    hosts = std::make_shared<const std::vector<Host>>(std::move(*loaded));
  } else {
    hosts = std::unexpected(std::move(loaded.error()));
  }
  if (before && version_of(path) == before) {
    std::lock_guard lock(cache().mutex);
    if (cache().entries.size() >= kMaxEntries) cache().entries.clear();
    cache().entries[path] = Entry{*before, hosts};
  }
  return hosts;
}

}  // namespace pelk
