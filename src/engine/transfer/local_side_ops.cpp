// The path operations of a copy on this machine: status, listings, folders, bits and times,
// removal, links and the final rename.
#include <filesystem>

#include <fmt/format.h>

#include "core/runtime.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/side_ops.h"
#include "platform/fs.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"

namespace pelk::transfer::local_side {
namespace {

// A missing entry is not an error here: it comes back as a default PathMeta, with no mode, time or
// size filled in. Kinds other than link, folder and regular file are all folded into Special.
PathMeta meta_from_entry(const LocalEntry& entry) {
  PathMeta meta;
  if (entry.kind == FileKind::Missing) return meta;
  switch (entry.kind) {
    case FileKind::Symlink: meta.kind = EntryKind::Symlink; break;
    case FileKind::Directory: meta.kind = EntryKind::Dir; break;
    case FileKind::Regular: meta.kind = EntryKind::File; break;
    default: meta.kind = EntryKind::Special; break;
  }
  meta.is_link = meta.kind == EntryKind::Symlink;
  meta.mode = entry.mode;
  // The time is kept in 32 unsigned bits, so one before 1970 leaves the default: cast as it is, -1
  // would become 4294967295, a date in 2106.
  if (entry.mtime_seconds >= 0) meta.mtime = static_cast<std::uint32_t>(entry.mtime_seconds);
  meta.size = entry.size;
  return meta;
}

}  // namespace

// Blocks its caller, so coroutines reach it through stat_path, while list_now, already inside a
// job, calls it directly. A path that local_entry reports as missing succeeds with a default
// PathMeta.
Result<PathMeta> stat_now(const std::string& path, bool follow) {
  auto entry = local_entry(path_from_utf8(path), follow);
  if (!entry) return fail(transfer_error("stat", nullptr, path, entry.error()));
  return meta_from_entry(*entry);
}

// The folder is not synced here: the copy syncs each folder it wrote into once, at its end.
Result<void> rename_now(const std::string& temp, const std::string& final_path) {
  const std::filesystem::path from = path_from_utf8(temp);
  const std::filesystem::path to = path_from_utf8(final_path);
  auto moved = local_rename(from, to);
  if (!moved) {
    // Windows moves nothing over a link to a folder (or a junction): the link itself goes first, as
    // a rename replaces it elsewhere. What it names is never touched.
    auto entry = local_entry(to, false);
    // The second rename is tried only when the target itself is a link and its removal worked. In
    // every other case `moved` still holds the first rename's error, which is the one reported.
    if (entry && entry->kind == FileKind::Symlink && local_remove_file(to)) moved = local_rename(from, to);
  }
  if (!moved) return fail(transfer_error("rename", nullptr, final_path, moved.error()));
  return {};
}

asio::awaitable<Result<PathMeta>> stat_path(std::string path, bool follow) {
  // The job captures its own copy of the path, so it does not depend on this coroutine's frame
  // while it runs on another thread.
  auto asking = run_blocking([path, follow] { return stat_now(path, follow); });
  co_return co_await std::move(asking);
}

// All or nothing: one entry whose status cannot be read fails the whole listing. Each name costs a
// status call of its own.
Result<DirEntries> list_now(const std::string& path) {
  auto names = local_folder_names(path_from_utf8(path));
  if (!names) return fail(transfer_error("list", nullptr, path, names.error()));
  DirEntries out;
  for (std::string& name : *names) {
    // Links are listed as links, not as what they name. An entry reported missing by now is still
    // listed, with a default PathMeta. The name is joined here before it is moved into the result
    // below.
    auto meta = stat_now(join_path(path_rule(nullptr), path, name), false);
    if (!meta) return fail(meta.error());
    out.emplace_back(std::move(name), *meta);
  }
  return out;
}

asio::awaitable<Result<DirEntries>> list_dir(std::string path) {
  auto reading = run_blocking([path] { return list_now(path); });
  co_return co_await std::move(reading);
}

// Never fails: a path that cannot be resolved comes back as it was given, so the caller cannot
// tell the two cases apart. Unlike stat_path, this resolves on the calling thread.
asio::awaitable<std::string> canonical_path(std::string path) {
  auto resolved = local_real_path(path_from_utf8(path));
  if (!resolved) co_return path;
  co_return path_utf8(*resolved);
}

asio::awaitable<Result<std::string>> read_link(std::string path) {
  auto text = local_read_link(path_from_utf8(path));
  if (!text) co_return fail(transfer_error("readlink", nullptr, path, text.error()));
  co_return std::move(*text);
}

Result<void> make_dir_now(const std::string& path, std::optional<std::uint32_t> perms) {
  // Only the nine permission bits pass: 02775 makes the folder with 0775, and no value at all asks
  // for 0777. The error goes up as local_make_folder gives it, without the path wording of
  // transfer_error.
  return local_make_folder(path_from_utf8(path), perms.value_or(0777) & 0777u);
}

asio::awaitable<Result<void>> make_dir(std::string path, std::optional<std::uint32_t> perms) {
  auto making = run_blocking([path, perms] { return make_dir_now(path, perms); });
  co_return co_await std::move(making);
}

// Bits go before times, and a failed chmod returns before the times are tried. When only the times
// fail, the new bits stay in place.
Result<void> set_attrs_now(const std::string& path, std::optional<std::uint32_t> mode,
                           std::optional<std::uint32_t> time, bool follow_links) {
  if (mode) {
    // The mask keeps setuid, setgid and sticky beside the permissions but drops file type bits:
    // 0104755 becomes 04755.
    if (auto set = local_set_mode(path_from_utf8(path), *mode & 07777u, follow_links); !set) {
      return fail(transfer_error("chmod", nullptr, path, set.error()));
    }
  }
  if (time) {
    if (auto set = local_set_times(path_from_utf8(path), *time, follow_links); !set) {
      return fail(transfer_error("utime", nullptr, path, set.error()));
    }
  }
  return {};
}

asio::awaitable<Result<void>> set_attrs(std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links) {
  auto setting = run_blocking([path, mode, time, follow_links] { return set_attrs_now(path, mode, time, follow_links); });
  co_return co_await std::move(setting);
}

// A path that is already gone counts as removed. That is checked only after a failed removal, so
// the usual case costs a single job.
asio::awaitable<Result<void>> remove_file(std::string path) {
  auto removing = run_blocking([path] { return local_remove_file(path_from_utf8(path)); });
  Result<void> removed = co_await std::move(removing);
  if (removed) co_return Result<void>{};
  // Not following matters here: a link whose target is gone still exists itself, and must not pass
  // for removed.
  auto checking = stat_path(path, false);
  auto meta = co_await std::move(checking);
  if (meta && meta->kind == EntryKind::Missing) co_return Result<void>{};
  // The removal's own error is reported, even when the status check failed too.
  co_return fail(transfer_error("remove", nullptr, path, removed.error()));
}

asio::awaitable<Result<void>> remove_empty_dir(std::string path) {
  auto removing = run_blocking([path] { return local_remove_empty_folder(path_from_utf8(path)); });
  Result<void> removed = co_await std::move(removing);
  // Unlike remove_file, there is no second look for a path that has gone: any failure is passed
  // on.
  if (!removed) co_return fail(transfer_error("rmdir", nullptr, path, removed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rename_into_place(std::string temp, std::string final_path) {
  // The rename and its fallback for links run in one job.
  auto moving = run_blocking([temp, final_path]() -> Result<void> { return rename_now(temp, final_path); });
  co_return co_await std::move(moving);
}

namespace {

// `built`: the entries are what copies built, whose folders may be made writable to go.
asio::awaitable<Result<void>> delete_here(std::vector<PlannedDelete> entries, bool built) {
  // Entries go in the order given and the first failure ends the job, so those before it stay
  // deleted and those after it are not tried.
  auto removing = run_blocking([entries = std::move(entries), built]() -> Result<void> {
    for (const auto& entry : entries) {
      // Links below a folder go as themselves; what they name is not part of the copy.
      const std::filesystem::path path = path_from_utf8(entry.path);
      Result<void> removed;
      // The planned kind decides how an entry is removed; the disk is not asked again.
      if (!entry.is_dir) {
        removed = local_remove_file(path);
      } else if (built) {
        removed = local_remove_built_tree(path);
      } else {
        removed = local_remove_tree(path);
      }
      if (!removed) return fail(transfer_error("delete", nullptr, entry.path, removed.error().message));
    }
    return {};
  });
  co_return co_await std::move(removing);
}

}  // namespace

asio::awaitable<Result<void>> delete_entries(std::vector<PlannedDelete> entries) {
  return delete_here(std::move(entries), false);
}

asio::awaitable<Result<void>> delete_run_parts(std::vector<PlannedDelete> entries) {
  return delete_here(std::move(entries), true);
}

// The target is passed on as plain text, while the path is converted. An existing entry is not
// cleared here; make_link does that for its partial name.
Result<void> make_link_now(const std::string& path, const std::string& target) {
  return local_make_link(path_from_utf8(path), target);
}

Result<void> set_link_time_now(const std::string& path, std::uint32_t time) {
  if (auto set = local_set_times(path_from_utf8(path), time); !set) {
    return fail(transfer_error("utime", nullptr, path, set.error()));
  }
  return {};
}

asio::awaitable<Result<void>> make_link(std::string path, std::string target, std::optional<std::uint32_t> time) {
#ifdef _WIN32
  (void)target;
  (void)time;
  co_return fail(ErrorCode::Io, fmt::format("cannot create symlink {} on Windows", path));
#else
  // Made under the partial name and renamed over the entry, as `ln -sfn` would replace it; a
  // folder standing there is not replaced. It takes the source link's own time.
  auto making = run_blocking([path = std::move(path), target = std::move(target), time]() -> Result<void> {
    const std::string temp = part_path(path);
    const std::filesystem::path native_temp = path_from_utf8(temp);
    // Whatever an earlier run left under the partial name: a file, a link or an empty folder.
    if (!local_remove_file(native_temp)) (void)local_remove_empty_folder(native_temp);
    Result<void> made = make_link_now(temp, target);
    if (made) made = local_rename(native_temp, path_from_utf8(path));
    if (made) {
      // The link is already in place, so a time that cannot be set does not fail the call.
      if (time) (void)set_link_time_now(path, *time);
      return {};
    }
    (void)local_remove_file(native_temp);
    // Covers a failed creation and a failed rename alike, and names the final path, not the
    // partial one.
    return fail(transfer_error("symlink", nullptr, path, made.error()));
  });
  co_return co_await std::move(making);
#endif
}

asio::awaitable<Result<void>> set_link_time(std::string path, std::uint32_t time) {
  auto setting = run_blocking([path = std::move(path), time] { return set_link_time_now(path, time); });
  co_return co_await std::move(setting);
}

asio::awaitable<void> sync_folders(std::vector<std::string> folders) {
  auto syncing = run_blocking([folders = std::move(folders)] {
    // Nothing is reported back: the caller learns only that each folder has had its turn.
    for (const auto& folder : folders) sync_folder(path_from_utf8(folder));
  });
  co_await std::move(syncing);
}

}  // namespace pelk::transfer::local_side
