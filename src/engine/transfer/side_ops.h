// The bodies behind copy_side.h's operations, one set for each kind of side: `local_side` for this
// machine (local_side_ops.cpp, its digests in local_side_hashes.cpp), `sftp_side` for a host over
// its SFTP session (sftp_side_ops.cpp) and its login shell (sftp_side_scripts.cpp). Only the copy
// side's own files include it, and the two that work here in blocking jobs of their own and call
// the `_now` bodies in them: the whole-tree listing and the tree stream (local_side_tree.cpp);
// everyone else goes through the `Side` calls, which pick a set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

// A folder's entries as listed: links not followed, in the order they came.
using DirEntries = std::vector<std::pair<std::string, PathMeta>>;

namespace local_side {

// The status of a path, in the calling thread (for a blocking job).
Result<PathMeta> stat_now(const std::string& path, bool follow);
// A folder's entries, in the calling thread (for a blocking job).
Result<DirEntries> list_now(const std::string& path);
// The finished temporary file over the final path, in the calling thread; its folder is left for
// sync_folders().
Result<void> rename_now(const std::string& temp, const std::string& final_path);
// One new folder, the attempt alone, in the calling thread.
Result<void> make_dir_now(const std::string& path, std::optional<std::uint32_t> perms);
// Bits and/or times of the name (through a link only with `follow_links`), in the calling thread;
// bits that cannot be set are the error, and the time is then left.
Result<void> set_attrs_now(const std::string& path, std::optional<std::uint32_t> mode,
                           std::optional<std::uint32_t> time, bool follow_links);
// A new link holding `target` where nothing has the name, the attempt alone, in the calling thread.
Result<void> make_link_now(const std::string& path, const std::string& target);
// A link's own time, in the calling thread.
Result<void> set_link_time_now(const std::string& path, std::uint32_t time);

// What the tree stream does here (local_side_tree.cpp), each in the calling thread.
// The stream's staging folder and everything below it, links as themselves, its folders made
// their owner's to change where they keep what they hold (delete_run_parts); one already gone
// counts as removed.
Result<void> remove_tree_now(const std::string& path);
// A file read whole; one that reaches `below` bytes grew since it was listed, and is the error.
Result<std::string> read_whole_now(const std::string& path, std::uint64_t below);
// A file made new where nothing has its name (in a folder of the copy's own), written whole, given
// its bits and time, closed.
Result<void> write_new_file_now(const std::string& path, std::string_view data, std::uint32_t mode,
                                std::uint32_t time);
// The files written below `root` made to survive a crash: the whole file system at once where the
// system can, else file by file.
Result<void> sync_written_now(const std::string& root, const std::vector<std::string>& files);
// `from` renamed to `to` only while nothing has that name; a name taken meanwhile is the error.
Result<void> rename_no_replace_now(const std::string& from, const std::string& to);
void sync_folder_now(const std::string& folder);

asio::awaitable<Result<PathMeta>> stat_path(std::string path, bool follow);
asio::awaitable<Result<DirEntries>> list_dir(std::string path);
asio::awaitable<std::string> canonical_path(std::string path);
asio::awaitable<Result<std::string>> read_link(std::string path);
// The attempt alone: the caller decides what a failure means.
asio::awaitable<Result<void>> make_dir(std::string path, std::optional<std::uint32_t> perms);
asio::awaitable<Result<void>> set_attrs(std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links);
asio::awaitable<Result<void>> remove_file(std::string path);
asio::awaitable<Result<void>> remove_empty_dir(std::string path);
asio::awaitable<Result<void>> rename_into_place(std::string temp, std::string final_path);
asio::awaitable<void> sync_folders(std::vector<std::string> folders);
asio::awaitable<Result<void>> delete_entries(std::vector<PlannedDelete> entries);
asio::awaitable<Result<void>> delete_run_parts(std::vector<PlannedDelete> entries);
asio::awaitable<Result<void>> make_link(std::string path, std::string target, std::optional<std::uint32_t> time);
asio::awaitable<Result<void>> set_link_time(std::string path, std::uint32_t time);
asio::awaitable<Result<std::map<std::string, std::string>>> sha256_batch(std::vector<std::string> paths);
asio::awaitable<Result<std::string>> sha256_file_prefix(std::string path, std::uint64_t limit);

}  // namespace local_side

namespace sftp_side {

// A handle on `path`; a failure is the copy's error for `op` on it.
asio::awaitable<Result<std::string>> open_handle(RemoteSide& side, std::string path, std::uint32_t flags,
                                                 std::optional<std::uint32_t> perms, std::string_view op);

asio::awaitable<Result<PathMeta>> stat_path(RemoteSide& side, std::string path, bool follow);
// Over `session`, one of the side's sessions.
asio::awaitable<Result<DirEntries>> list_dir(RemoteSide& side, sftp::Session& session, std::string path);
asio::awaitable<std::string> canonical_path(RemoteSide& side, std::string path);
asio::awaitable<Result<std::string>> read_link(RemoteSide& side, std::string path);
// The attempt alone: the caller decides what a failure means.
asio::awaitable<Result<void>> make_dir(RemoteSide& side, std::string path, std::optional<std::uint32_t> perms);
asio::awaitable<Result<void>> set_attrs(RemoteSide& side, std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links);
asio::awaitable<Result<void>> remove_file(RemoteSide& side, std::string path);
asio::awaitable<Result<void>> remove_empty_dir(RemoteSide& side, std::string path);
asio::awaitable<Result<void>> rename_into_place(RemoteSide& side, std::string temp, std::string final_path,
                                                std::uint64_t size, std::optional<std::uint32_t> time);
asio::awaitable<Result<void>> delete_entries(RemoteSide& side, std::vector<PlannedDelete> entries);
asio::awaitable<Result<void>> delete_run_parts(RemoteSide& side, std::vector<PlannedDelete> entries);
asio::awaitable<Result<void>> make_link(RemoteSide& side, std::string path, std::string target,
                                        std::optional<std::uint32_t> time);
asio::awaitable<Result<void>> set_link_time(RemoteSide& side, std::string path, std::uint32_t time);
asio::awaitable<Result<std::map<std::string, std::string>>> sha256_batch(RemoteSide& side,
                                                                          std::vector<std::string> paths);
asio::awaitable<Result<std::string>> sha256_file_prefix(RemoteSide& side, std::string path, std::uint64_t limit);

}  // namespace sftp_side

}  // namespace pelk::transfer
