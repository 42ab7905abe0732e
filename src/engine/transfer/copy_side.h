// One side of a copy: this machine (no record) or a host over SFTP. Status of paths, listings,
// canonical paths, the error every failed file operation of a copy becomes, the changes a copy
// makes besides files (folders, deletes, links, bits and times), digests, and files opened for
// reading and for writing under a temporary name on either side. Each call picks the body for its
// kind of side: the local_* files here, the sftp_* files on a host; the caller never asks which.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/files/sftp_client.h"
#include "engine/transfer/copy_paths.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk::transfer {

struct RemoteSide {
  std::string alias;
  PooledConnectionPtr connection;
  std::unique_ptr<sftp::Session> sftp;
  // The destination host's second session, kept only when the server offers posix-rename: renames
  // do not wait behind the writes on the first one.
  std::unique_ptr<sftp::Session> rename_channel;
  // The request asked for --sudo: a denial here is not one --sudo would lift, so no hint says so.
  bool sudo = false;
  // The login user's home folder, resolved before the plan on a host that works through sudo.
  std::optional<std::string> home;
  // Owner bits root added to staged copies of a sudo source so that the login user can read them
  // (by path, both as staged and as resolved); the side reports those entries without them, as the
  // source has them.
  std::map<std::string, std::uint32_t> loosened;
  // Sudo sources root listed instead of staging them (sudo_source_scripts.h), by their staged top
  // folder as given and as it resolves: the listing's records below it. The walk takes the listing
  // (TreeListing::given), and staging holds only the files the copy reads, so no road that copies
  // the staged tree as it stands takes them.
  std::map<std::string, std::shared_ptr<const std::string>> listed_sources;
};

// The side of one host: its SFTP session and, for the destination, the rename channel. A failure of
// the second session only leaves the side without it.
asio::awaitable<Result<std::unique_ptr<RemoteSide>>> open_remote_side(std::string alias,
                                                                      PooledConnectionPtr connection,
                                                                      bool is_destination,
                                                                      sftp::RequestWatch watch = {});
// nullptr is this machine.
using Side = RemoteSide*;

enum class EntryKind : std::uint8_t { File, Dir, Missing, Special, Symlink };

struct PathMeta {
  std::optional<std::uint32_t> mode;   // 0o7777 bits
  std::optional<std::uint32_t> mtime;  // whole seconds
  std::uint64_t size = 0;
  bool is_link = false;
  EntryKind kind = EntryKind::Missing;
};

PathMeta meta_from_attrs(const sftp::Attrs& attrs);

// How the side spells paths: Windows rules for this machine on Windows, POSIX everywhere else.
PathRule path_rule(Side side);

// "HOST:PATH" on a host, the path alone here.
std::string side_label(Side side, std::string_view path);

// The path the side opens for one the user gave: a host's relative to the login folder.
std::string side_path(Side side, const std::string& path);

// Where a file lives for the digest memo and the claims on partial files: this machine, or a host
// by its alias and the key it showed (an alias pointed at another server does not find the first
// one's files).
std::string memo_place(Side side);

// What one read of a source file on this machine takes when it goes to `dest_side`: whole WRITE
// requests of a host's server, so a block never ends in a small leftover request; here kLocalBlock.
std::size_t source_block_for(Side dest_side);

// The code of a failure on the side that has no more telling one: REMOTE on a host, IO here.
ErrorCode failure_code(Side side);

// "{op} {label}: {detail}" with the detail's doubled "X: X" folded; NOT_FOUND for "no such file" or
// "not found", REMOTE for a remote "permission denied" (with "retry with --sudo" when the copy ran
// without it), else REMOTE on a host and IO here.
Error transfer_error(std::string_view op, Side side, std::string_view path, std::string_view detail);
// The same from a failure's own text, except that a server that went silent stays TIMEOUT with its
// hint.
Error transfer_error(std::string_view op, Side side, std::string_view path, const Error& cause);

// Follows links; an absent path is the missing status, not an error. Here and in listings a staged
// copy root loosened for the login user shows its source's bits (RemoteSide::loosened).
asio::awaitable<Result<PathMeta>> stat_path(Side side, std::string path);
// Does not follow links.
asio::awaitable<Result<PathMeta>> lstat_path(Side side, std::string path);
// Entries but "." and "..", sorted by name bytes; links followed when asked. A host's folder is
// read over `session`, one of the side's SFTP sessions (the side's first when null).
asio::awaitable<Result<std::vector<std::pair<std::string, PathMeta>>>> list_dir(Side side, std::string path,
                                                                               bool follow_links,
                                                                               sftp::Session* session);
// What list_dir makes of a folder's entries as listed (links not followed), listed some other way.
asio::awaitable<Result<std::vector<std::pair<std::string, PathMeta>>>> settle_listing(
    Side side, std::string path, std::vector<std::pair<std::string, PathMeta>> entries, bool follow_links);
// The resolved path, or the path unchanged when it cannot be resolved.
asio::awaitable<std::string> canonical_path(Side side, std::string path);
asio::awaitable<Result<std::string>> read_link(Side side, std::string path);
// One level; an existing folder is success (a link to one is not). A new folder gets at most
// `perms` (the creation mask may cut more).
asio::awaitable<Result<void>> make_dir(Side side, std::string path, std::optional<std::uint32_t> perms = std::nullopt);
// Permission bits and/or both times of the name itself; through a link only with `follow_links`
// (the folder a user named by a link). Ignored failures are the caller's choice.
asio::awaitable<Result<void>> set_attrs(Side side, std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links = false);
// Removes a file (a link as itself); a file already gone is success. On a host whose SFTP session
// broke, the login shell removes it.
asio::awaitable<Result<void>> remove_file(Side side, std::string path);
// Removes a folder that holds nothing; one that holds anything stays, and is the error.
asio::awaitable<Result<void>> remove_empty_dir(Side side, std::string path);
// Moves the finished temporary file over the final path (replacing it, and a link there rather
// than what it names): posix-rename on the rename channel, else RENAME, else `mv`; here a plain
// rename whose folder is left for sync_folders().
// When a remote attempt failed but the file's time was set (`time`), a temporary path gone and a
// final file of `size` bytes and that time count as done.
asio::awaitable<Result<void>> rename_into_place(Side side, std::string temp, std::string final_path,
                                                std::uint64_t size = 0, std::optional<std::uint32_t> time = {});

// An entry a copy removes: a file or a link (as itself), or a folder with everything below it.
struct PlannedDelete {
  std::string path;
  bool is_dir = false;
};

// Removes the entries; links below a folder go as themselves, never what they name. Here one at a
// time, the first that cannot go being the error; on a host in one `rm -rf`.
asio::awaitable<Result<void>> delete_entries(Side side, std::vector<PlannedDelete> entries);
// Removes partial files and staging folders of copy runs (this run's, or those of runs that are
// over) as delete_entries does, where that cannot take a folder below them first making each its
// owner's to change: a copy gives a folder the source's bits, and one of 0555 keeps its entries even
// from its owner. Never through a link.
asio::awaitable<Result<void>> delete_run_parts(Side side, std::vector<PlannedDelete> entries);
// A link at `path` holding `target`, made under the partial name and put over the entry there (a
// link or a file is replaced, a folder is not), with the source link's own time when known.
asio::awaitable<Result<void>> make_link(Side side, std::string path, std::string target,
                                        std::optional<std::uint32_t> time);
// A link's own time, never that of what it names. A host whose `touch` cannot set it leaves it.
asio::awaitable<Result<void>> set_link_time(Side side, std::string path, std::uint32_t time);

// Digests of a batch of files by path, in one go (one blocking job here, one script on a host); a
// file that cannot be hashed has no entry.
asio::awaitable<Result<std::map<std::string, std::string>>> sha256_batch(Side side, std::vector<std::string> paths);
// The digest of the first `limit` bytes of a file (all of a shorter one); on a host without a
// hash tool the empty text.
asio::awaitable<Result<std::string>> sha256_file_prefix(Side side, std::string path, std::uint64_t limit);

// A file open for reading from the start: on this machine (local_source.h) or on a host, where
// READ requests stand in a window ahead of the reader, so the server is never idle between calls
// (sftp_source.h).
class SourceFile {
 public:
  // `size_hint`: the size the file had when listed; the window does not run far past it.
  static asio::awaitable<Result<std::unique_ptr<SourceFile>>> open(Side side, std::string path,
                                                                   std::uint64_t size_hint = 0);
  virtual ~SourceFile() = default;
  // Positions the next read at `offset` from the start (before the first read).
  virtual Result<void> seek(std::uint64_t offset) = 0;
  // How much one read of a file on this machine takes (a multiple of what the destination's
  // server takes in one write fills its requests exactly).
  virtual void set_block_size(std::size_t size) = 0;
  // The next bytes; empty at the end.
  virtual asio::awaitable<Result<std::string>> read() = 0;
  virtual asio::awaitable<void> close() = 0;
};

// What finish() does besides flushing and closing.
struct FinishRequest {
  // Bits and/or times set on the open file first (on a host in the same round trip as the close).
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> time;
  // The final path, where the side moves the closed file in the same step: here in the same job,
  // once the bits and times were set (its folder is left for sync_folders()). A host's file stays
  // under its temporary name, for the caller's rename_into_place.
  std::string rename_to;
};

struct FinishOutcome {
  // Setting the bits and times asked for (success when none were); their failure does not keep
  // the file from closing.
  Result<void> attrs;
  // The file is under `rename_to` already (only here).
  bool renamed = false;
};

// A new temporary file written from the start (made new where nothing has its name, so never
// through a link or another name of a file: what stood there is removed first): on this machine
// (local_target.h) or on a host, where writes stay outstanding across calls; their answers are
// collected as the window moves and all of them by finish() (sftp_target.h).
// `named`: the path a failed write or close names, the final path the file is written for (the
// temporary path itself when empty); a failed create or open names the temporary path.
class TargetFile {
 public:
  static asio::awaitable<Result<std::unique_ptr<TargetFile>>> create(Side side, std::string path,
                                                                     std::optional<std::uint32_t> perms,
                                                                     std::string named = {});
  // An existing temporary file continued at `offset` (never created or truncated).
  static asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume(Side side, std::string path,
                                                                     std::uint64_t offset, std::string named = {});
  virtual ~TargetFile() = default;
  virtual asio::awaitable<Result<void>> write(std::string data) = 0;
  // Flushes (to disk here) and closes; an error is a failed write, sync or close.
  virtual asio::awaitable<Result<FinishOutcome>> finish(FinishRequest request) = 0;
};

// Makes the names renamed into these folders of this machine survive a crash (one sync per
// folder, after all of them); nothing to do on a host, whose server decides.
asio::awaitable<void> sync_folders(Side side, std::vector<std::string> folders);

}  // namespace pelk::transfer
