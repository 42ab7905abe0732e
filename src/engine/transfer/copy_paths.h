// The copy engine's pure text routines: joining and splitting paths (POSIX rules on both sides of
// this build), the partial-file name beside a destination, the `exclude` matcher, the tree digest,
// the bounded list of change lines and the check that a name read from a listing is one plain
// path segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/protocol/file_records.h"

namespace pelk::transfer {

inline constexpr std::string_view kPartSuffix = ".pelk-part";
inline constexpr std::size_t kChangedListMax = 50;

// `name` after `base` and one slash; an empty base or "." gives the name alone.
std::string join_path(std::string_view base, std::string_view name);
// Trailing slashes dropped, then the text before the last slash: "/" for a top-level path, "."
// without any slash.
std::string parent_path(std::string_view path);
// A POSIX path in one spelling: empty and "." segments dropped ("/a//b/./c/" is "/a/b/c", "a/." is
// "a", "/." is "/"), so that two spellings of one entry compare equal.
std::string plain_path(std::string_view path);
// The last segment after trailing slashes and backslashes are dropped; empty for "" and "///".
std::string base_name(std::string_view path);
// The path without the slashes it ends in; "/" stays "/".
std::string without_trailing_slashes(std::string path);
// ".{name}.pelk-part" in the destination's folder; for a name too long for that,
// ".{first 200 bytes}~{16 hex of its SHA-256}.pelk-part".
std::string part_path(std::string_view path);
// Whether the path ends in a slash or a backslash.
bool has_trailing_separator(std::string_view path);
// "." or a path ending in "/." or "\.": the contents of a folder go into the destination.
bool is_contents_only(std::string_view path);
// The folder a contents-only path names, spelt without its last "." ("src/." is "src", "/." is
// "/"), so that the paths below it read as they do when the folder is named plainly.
std::string contents_folder(std::string_view path);
// A remote path as the SFTP server takes it: "" and "~" are the login folder ("."), a leading
// "~/" is dropped (relative paths resolve against the login folder).
std::string remote_open_path(std::string_view path);

// Whether a name read from a directory listing may be joined below a destination folder: not
// empty, not "." or "..", and free of slashes and NUL bytes.
bool is_plain_segment(std::string_view name);
// Paths in the order of a walk: each folder's entries right after it, a name before the names it is
// a prefix of ('/' below every other byte). GNU tar sets a folder's time once it meets an entry
// outside that folder, so an archive in this order never comes back into a folder it left.
bool walk_order_before(std::string_view a, std::string_view b);

// A host's words (a tar's complaint, a name it sent) as one short line of a warning: the first
// line, its controls escaped, cut after 160 bytes with "...".
std::string host_words_line(std::string_view text);

// How a side spells paths: POSIX on hosts (and on this machine outside Windows); Windows on this
// machine's side of a Windows build, where a backslash and '/' both separate, a drive root ("C:"
// and a separator) stays whole and names Windows cannot hold are not plain segments.
enum class PathRule : std::uint8_t { Posix, Windows };

// As above under POSIX rules; under Windows rules joined with a backslash.
std::string join_path(PathRule rule, std::string_view base, std::string_view name);
std::string parent_path(PathRule rule, std::string_view path);
std::string part_path(PathRule rule, std::string_view path);
// The partial name of one copy run, never another run's: ".{name}~{run}.pelk-part", or for a name
// too long for that ".{first 160 bytes}~{16 hex of its SHA-256}~{run}.pelk-part". `run` holds no
// '~', so the text between run_part_prefix and the suffix is the run alone.
std::string run_part_path(PathRule rule, std::string_view path, std::string_view run);
// What every run's partial name of `name` (a file name, no folder) starts with.
std::string run_part_prefix(std::string_view name);
// Under Windows rules also free of backslashes, ':' (a named stream), <>"|?* and controls, not ending
// in a dot or a blank (which Windows drops), and no device name (CON, NUL, COM1, ... with or
// without an extension, in any case).
bool is_plain_segment(PathRule rule, std::string_view name);

// Byte-wise glob, anchored: "?" one byte but "/", "*" any run without "/", "**" any run, and
// with a "/" right after it the same ("**/x" matches x, a/x and ax), "[abc]", "[a-z]" and
// "[!abc]" (or "[^abc]") one byte but "/" in (or not in) the class; a "]" first in a class is a
// member.
bool glob_match(std::string_view pattern, std::string_view text);
// Refuses, as a usage error naming the pattern, an `exclude` pattern with an unclosed "[" or a
// named class such as "[:alpha:]", which the matcher would take other than rsync does.
Result<void> check_exclude_patterns(const std::vector<std::string>& patterns);
// Whether any `exclude` pattern matches the entry at `rel_path` below the copy root.
bool is_excluded(const std::vector<std::string>& patterns, std::string_view rel_path, bool is_dir);

// SHA-256 of the lines "{digest}  ./{path}\n" sorted by path: what
// `find . -type f | LC_ALL=C sort | xargs -d '\n' sha256sum | sha256sum` prints for the tree.
std::string tree_sha256(std::vector<std::pair<std::string_view, std::string_view>> pairs);
// The first 50 lines into `changed`, the count of the rest into `changed_more`.
void keep_first_changed(CopyResult& result, const std::vector<std::string>& lines);

}  // namespace pelk::transfer
