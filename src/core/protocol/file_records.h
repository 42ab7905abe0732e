// What the remote file methods and `copy` answer: a read's `FileContent`, a write's `WriteResult`, an
// edit's `EditResult`, a `FileEntry` per listed or stat'ed entry, a `CopyResult`, and the copies
// `daemon_status` lists (`RunningCopyRow`). Keys are left out only when absent, zero, empty or false as
// each record says; never written as null. Write and read them with result_codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/schema_fwd.h"
#include "core/protocol/result_codec.h"

namespace pelk {

struct FileContent {
  std::string path;
  std::uint64_t total_lines = 0;
  std::uint64_t start_line = 0;  // 1-based
  std::uint64_t end_line = 0;
  std::uint64_t bytes = 0;
  std::string content;  // "{:>6}\t{line}\n" per line shown
  std::optional<std::string> sha256;
  std::optional<std::string> eol;  // "crlf" or "mixed"; none for plain LF
  bool no_final_newline = false;
  std::optional<std::string> encoding;
  std::optional<std::string> hint;
  bool operator==(const FileContent&) const = default;
};

struct WriteResult {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;  // always written
  std::optional<std::string> backup;
  bool operator==(const WriteResult&) const = default;
};

struct EditResult {
  std::string path;
  std::uint64_t replacements = 0;
  std::optional<std::string> backup;
  std::string snippet;
  std::string sha256;  // left out when empty
  std::optional<std::string> note;
  std::optional<std::string> eol;
  bool operator==(const EditResult&) const = default;
};

// One remote entry; read back as "struct Entry".
struct FileEntry {
  std::string name;  // the file name in a listing, the path asked for a stat
  std::string type;  // "file", "dir", "symlink", "fifo", "socket", "device", "other"
  std::uint64_t size = 0;
  std::string mode;  // low twelve bits in octal ("644", "4755"), "?" without a mode
  std::optional<std::string> mtime;  // local "%Y-%m-%d %H:%M:%S"
  std::optional<std::string> owner;  // name, else the numeric uid
  bool operator==(const FileEntry&) const = default;
};

struct CopyResult {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t deleted = 0;
  std::uint64_t links = 0;
  std::uint64_t resumed = 0;
  std::vector<std::string> targets;  // always written
  std::vector<std::string> changed;  // at most the first 50 change lines
  std::uint64_t changed_more = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> tree_sha256;
  std::uint64_t skipped = 0;
  std::vector<std::string> skipped_paths;
  bool dry_run = false;
  bool verified = false;
  std::vector<std::string> warnings;
  std::uint64_t duration_ms = 0;
  bool operator==(const CopyResult&) const = default;
};

// A copy the engine runs now: its "SRC... -> DST" as the request names them, and the whole seconds
// since its request started.
struct RunningCopyRow {
  std::string copy;
  std::uint64_t secs = 0;
  bool operator==(const RunningCopyRow&) const = default;
};

const JsonRecordSchema<FileContent>& json_schema_of(std::type_identity<FileContent>);
const JsonRecordSchema<WriteResult>& json_schema_of(std::type_identity<WriteResult>);
const JsonRecordSchema<EditResult>& json_schema_of(std::type_identity<EditResult>);
const JsonRecordSchema<FileEntry>& json_schema_of(std::type_identity<FileEntry>);
const JsonRecordSchema<CopyResult>& json_schema_of(std::type_identity<CopyResult>);
const JsonRecordSchema<RunningCopyRow>& json_schema_of(std::type_identity<RunningCopyRow>);

// An entry's `type` from the file-type bits of its mode (none: "other").
std::string_view file_entry_type(std::optional<std::uint32_t> mode);
// An entry's `mode`: the low twelve bits in octal without a leading zero, "?" without a mode.
std::string file_entry_mode(std::optional<std::uint32_t> mode);
// The order `file_ls` answers in: directories first, then by name byte for byte.
void sort_listing(std::vector<FileEntry>& entries);

}  // namespace pelk
