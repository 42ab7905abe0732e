// The saved-host and saved-remote stores of one data folder: handles naming each store file
// and its lock, unlocked listing, and the locked whole-file rewrite every change goes through.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/data_dir.h"
#include "store/host.h"
#include "store/remote.h"

namespace pelk {

struct HostStore {
  std::filesystem::path hosts_path;
  std::filesystem::path lock_path;  // hosts.lock beside it
};

struct RemoteStore {
  std::filesystem::path remotes_path;
  std::filesystem::path lock_path;  // remotes.lock beside it
};

// Plain path joins; no file is touched.
HostStore open_host_store(const DataDir& dir);
RemoteStore open_remote_store(const DataDir& dir);

// Every saved record in file order, without the lock; a missing file is an empty list.
Result<std::vector<Host>> list_saved_hosts(const HostStore& store);
Result<std::vector<Remote>> list_saved_remotes(const RemoteStore& store);

// The rewrite convention: take the lock, load the whole file, let `change` edit the list (its
// error stops everything before a byte is written), sort by alias (byte order, stable), write
// the whole file atomically, release the lock on every way out.
Result<void> rewrite_hosts(const HostStore& store, const std::function<Result<void>(std::vector<Host>&)>& change);
Result<void> rewrite_remotes(const RemoteStore& store,
                             const std::function<Result<void>(std::vector<Remote>&)>& change);

}  // namespace pelk
