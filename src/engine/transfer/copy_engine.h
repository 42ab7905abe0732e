// The copy between this machine and hosts, or between two hosts relayed through this machine:
// the sources and the destination are resolved, each source tree is walked against what stands at
// its target, and every new or changed file streams into a ".NAME.pelk-part" sibling that is
// renamed over the final name only once it is complete. Folders are made first; file times and
// modes follow the sources; SHA-256 digests are taken while streaming.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "core/protocol/request.h"
#include "engine/exec/operation_shared.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

enum class Decision : std::uint8_t { New = 0, Replace = 1, Unchanged = 2, Compare = 3 };

struct PlannedDir {
  std::string dest_path;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> mtime;
  bool existed = false;
  // The time of the folder that stood there.
  std::optional<std::uint32_t> dest_mtime;
  // The folder the user named through a link: its bits and times are set on what the link names.
  bool followed = false;
  // A link stands where the folder goes: it is removed (never followed) and the folder made.
  bool replaces_link = false;
};

struct PlannedFile {
  Side source_side = nullptr;
  std::string source_path;
  std::string dest_path;
  std::string rel_path;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> mtime;
  Decision decision = Decision::New;
  // The bits of the regular file being replaced, which it keeps.
  std::optional<std::uint32_t> dest_mode;
};

struct PlannedLink {
  std::string dest_path;
  std::string target;  // the link text as read from the source
  bool replaces = false;
  // The source link's own time, which the new link takes.
  std::optional<std::uint32_t> mtime;
  // The same link is there already with another time: only its time is set.
  bool retime_only = false;
};

struct PlannedDelete {
  std::string path;
  bool is_dir = false;
};

struct CopyPlan {
  std::vector<PlannedDir> dirs;
  std::vector<PlannedFile> files;
  std::vector<PlannedLink> links;
  std::vector<PlannedDelete> deletes;
  std::vector<std::string> skipped;
  std::vector<std::string> targets;
};

// Appends the records of one source entry and, for a folder, everything below it.
asio::awaitable<Result<void>> walk_tree(Side source_side, std::string source_path, Side dest_side,
                                        std::string dest_path, std::string rel_path, PathMeta source_meta,
                                        PathMeta dest_meta, std::vector<std::string> ancestors,
                                        const CopyOptions& options, CopyPlan& plan);

// The new file's decision against what stands at its destination.
Decision decide(const PathMeta& source, const PathMeta& dest, const CopyOptions& options);

struct CopyJob {
  std::vector<Endpoint> srcs;
  Endpoint dst;
  CopyOptions options;
  std::optional<std::uint32_t> mode;
  // Every host the job names, by alias.
  std::map<std::string, RemoteSide*> sides;
  // Milliseconds spent hashing sources for the result's digests are added here.
  std::uint64_t* hash_ms = nullptr;
  // When set, receives the settled plan (a sudo install needs what went into staging).
  CopyPlan* plan_out = nullptr;
  // Raised when the request's client went away or the daemon was stopped: no further file starts,
  // a file in flight stops at its next block, and a partial file below the resume size goes.
  std::shared_ptr<OperationShared> control;
  // How another copy refused because of this one names it ("SRC... -> DST" as the request gave them).
  std::string description;
};

// The error of a copy stopped by its cancel flag: DAEMON, as the daemon answers any request it
// cancelled.
Error copy_cancelled_error(std::uint64_t files_done);

// Plans and runs the copy; `duration_ms` is left to the caller.
asio::awaitable<Result<CopyResult>> copy_task(const CopyJob& job);

// Digests of files on one side by path; a file that cannot be hashed has no entry.
asio::awaitable<Result<std::map<std::string, std::string>>> sha256_files(Side side, std::vector<std::string> paths);

// The digest of the first `limit` bytes of a file (all of a shorter one); on a host without a
// hash tool the empty text.
asio::awaitable<Result<std::string>> sha256_file_prefix(Side side, std::string path, std::uint64_t limit);

// Only files this large resume from a partial file left by an earlier run.
inline constexpr std::uint64_t kResumeMinSize = 16u << 20;

// The script that copies files on the destination's host itself (standard input: source,
// destination and temporary path per file; prints "OK {digest} {dest}" or "ERR {dest}").
std::string same_host_copy_script(std::optional<std::uint32_t> mode);

// The copy's "mode" text as permission bits: an optional "+", then octal digits whose value is at
// most 7777.
Result<std::optional<std::uint32_t>> parse_copy_mode(const std::optional<std::string>& text);

}  // namespace pelk::transfer
