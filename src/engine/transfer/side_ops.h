// The bodies behind copy_side.h's path operations, one set for each kind of side: `local_side` for
// this machine (local_side_ops.cpp), `sftp_side` for a host over its SFTP session
// (sftp_side_ops.cpp). Only the copy side's own files include it; everyone else goes through the
// `Side` calls, which pick a set.
#pragma once

#include <cstdint>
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

}  // namespace sftp_side

}  // namespace pelk::transfer
