#include "store/saved_hosts_cache.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "store/hosts_file.h"

namespace pelk {
namespace {

struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// None when the file cannot be examined (missing included): such reads are never kept.
std::optional<FileVersion> version_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Entry {
  FileVersion version;
  std::shared_ptr<const std::vector<Host>> hosts;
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
  if (!loaded) return std::unexpected(loaded.error());
  auto hosts = std::make_shared<const std::vector<Host>>(std::move(*loaded));
  if (before && version_of(path) == before) {
    std::lock_guard lock(cache().mutex);
    if (cache().entries.size() >= kMaxEntries) cache().entries.clear();
    cache().entries[path] = Entry{*before, hosts};
  }
  return hosts;
}

}  // namespace pelk
