// The exec-based remote file operations: a read of numbered lines with the facts an edit needs, an
// atomic whole-file write with backups and a digest guard, and an exact-match edit written back
// under the digest of what it read. Each runs one script (edit: two) on the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "engine/exec/exec_channel.h"
#include "engine/files/file_helpers.h"
#include "engine/files/file_op.h"

namespace pelk {

struct FileReadArgs {
  std::string path;
  std::optional<std::uint64_t> offset;  // first line, 1-based; 0 counts as 1
  std::optional<std::uint64_t> limit;   // none: 2000 lines; 0 counts as 1
  std::optional<std::string> encoding;  // the request's, else the host's
};

// Lines of a text file. Errors: the failed script through classify_file_error ("read"); REMOTE
// when the header does not parse; USAGE for a binary file. Past the end is no error: empty content
// and a hint.
asio::awaitable<Result<FileContent>> file_read(ChannelSource source, FileReadArgs args, SudoArg sudo);

// The content, bounded: USAGE for a bad mode, content above 64 MiB or a malformed expected digest,
// before anything is sent.
Result<void> check_write_request(const WriteScriptOptions& options, std::uint64_t content_size);

// Replaces the file at `path` with `content`. BUSY when the expected digest no longer matches,
// NOT_FOUND when the parent folder is missing (without mkdirs); other failures through
// classify_file_error ("write").
asio::awaitable<Result<WriteResult>> file_write(ChannelSource source, std::string path, std::string content,
                                                WriteScriptOptions options, SudoArg sudo);

struct FileEditArgs {
  std::string path;
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  std::optional<std::string> encoding;  // the host's saved encoding
};

// One exact replacement (or all with replace_all) with line endings bridged, the file's encoding
// kept, written back through file_write guarded by the digest of what was read. The snippet holds
// the file's lines unmasked: the caller masks it with what the request filled in ("***") and the
// request's other secrets, the sudo password among them.
asio::awaitable<Result<EditResult>> file_edit(ChannelSource source, FileEditArgs args, WriteScriptOptions options,
                                              SudoArg sudo);

}  // namespace pelk
