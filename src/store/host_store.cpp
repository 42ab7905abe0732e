/*
 * Binds the host and remote stores to one shared read-change-write routine, giving it each file's
 * own loader, serialiser and lock. Listing goes straight to the loader without a lock. Hosts and
 * remotes have separate lock files, so a rewrite of one need not wait for the other.
 */
#include "store/host_store.h"

#include <algorithm>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "store/hosts_file.h"
#include "store/remotes_file.h"

namespace pelk {
namespace {

template <class R>
Result<void> rewrite(const std::filesystem::path& file, const std::filesystem::path& lock_path,
                     Result<std::vector<R>> (*load)(const std::filesystem::path&),
                     Result<std::string> (*serialise)(const std::vector<R>&),
                     const std::function<Result<void>(std::vector<R>&)>& change) {
  // Held in a local until the function returns. Loading after this point means a change builds on
  // the last completed rewrite instead of overwriting it.
  auto lock = acquire_file_lock(lock_path);
  if (!lock) return std::unexpected(lock.error());
  auto records = load(file);
  if (!records) return std::unexpected(records.error());
  if (auto changed = change(*records); !changed) return changed;
  // A record appended by `change` finds its place here: db added after web is written before it.
  std::stable_sort(records->begin(), records->end(), [](const R& a, const R& b) { return a.alias < b.alias; });
  // The whole text is built before the file is touched, so a serialising error leaves the old file
  // in place.
  auto text = serialise(*records);
  if (!text) return fail(ErrorCode::Internal, "toml serialize: " + text.error().message);
  return write_file_atomically(file, *text);
}

}  // namespace

HostStore open_host_store(const DataDir& dir) { return HostStore{dir.hosts_file_path(), dir.lock_path("hosts.lock")}; }

RemoteStore open_remote_store(const DataDir& dir) {
  return RemoteStore{dir.remotes_file_path(), dir.lock_path("remotes.lock")};
}

Result<std::vector<Host>> list_saved_hosts(const HostStore& store) { return load_hosts_file(store.hosts_path); }

Result<std::vector<Remote>> list_saved_remotes(const RemoteStore& store) {
  return load_remotes_file(store.remotes_path);
}

Result<void> rewrite_hosts(const HostStore& store, const std::function<Result<void>(std::vector<Host>&)>& change) {
  return rewrite<Host>(store.hosts_path, store.lock_path, &load_hosts_file, &write_hosts_toml, change);
}

Result<void> rewrite_remotes(const RemoteStore& store,
                             const std::function<Result<void>(std::vector<Remote>&)>& change) {
  return rewrite<Remote>(store.remotes_path, store.lock_path, &load_remotes_file, &write_remotes_toml, change);
}

}  // namespace pelk
