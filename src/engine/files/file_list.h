// Directory listing and stat of remote paths over SFTP, answered as FileEntry records: one SFTP
// session per request, dropped when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "engine/files/sftp_client.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

// An entry named `name` from its SFTP attributes; the time in the engine's local zone.
FileEntry entry_from_attrs(std::string name, const sftp::Attrs& attrs);

// Unix seconds as local "%Y-%m-%d %H:%M:%S".
std::string local_time_text(std::int64_t unix_secs);

// Every entry but "." and "..", directories first, then by name byte for byte. REMOTE
// "ls {path}: {text}" when the directory cannot be read.
asio::awaitable<Result<std::vector<FileEntry>>> list_remote_dir(PooledConnectionPtr connection, std::string path);

// The path itself, a final symbolic link not followed. NOT_FOUND "stat {path}: {text}" whatever
// the cause.
asio::awaitable<Result<FileEntry>> file_stat(PooledConnectionPtr connection, std::string path);

}  // namespace pelk
