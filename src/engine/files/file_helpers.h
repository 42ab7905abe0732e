// The pieces every remote file command shares: the wrapper that hands a script to `sh`, the atomic
// write script with its digest guard and backups, the reader of the read script's header line, the
// numbered-line renderer, the candidate texts an edit tries, and the error a failed script becomes.
// All pure text; none opens a connection. Every script text here is a wire format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text/ascii_case.h"
#include "core/text/shell_quote.h"  // wrap_in_sh_c
#include "engine/files/stdin_guard.h"

namespace pelk {

// Defines `hs` (SHA-256 of standard input, by the first tool the host has; nothing printed when it
// has none) and `h` (of the file named by its argument).
extern const std::string_view kHashPrelude;

// A remote path as scripts write it: shell_quote_path, after a relative path that a tool would take
// for an option ("-x") or `awk` for a variable assignment ("n=1") has been given a "./" in front.
std::string script_path(std::string_view path);
// Whether script_path puts "./" in front of `path`.
bool needs_dot_slash(std::string_view path);

// The path for the SFTP server, which starts in the home folder: "~" (and "~/") is ".", a leading
// "~/" is dropped, anything else unchanged.
std::string sftp_relative_path(std::string_view path);

struct WriteScriptOptions {
  std::optional<std::string> mode;           // 1 to 4 octal digits, checked by the caller
  std::optional<std::string> expect_sha256;  // 64 hex digits, checked by the caller
  std::uint64_t backup_keep = 20;            // 0: keep every backup
  std::uint64_t backup_retention_days = 30;  // 0: remove none by age
  bool backup = false;
  bool mkdirs = false;
};

// The atomic write of one file: the new content on standard input goes to a temporary sibling
// ("$t.pelk-tmp-{id}", removed however the script ends) that is renamed over the target only when it holds
// the `content` expected (exit kStdinGuardStatus with its marker otherwise). Markers: exit 4
// with PELK_NODIR, exit 3 with "PELK_CHANGED missing|{digest}"; prints "BACKUP={path}" when it
// made a backup and "TARGET={resolved path}" last. With an expected digest the file is checked
// when the script starts and again at the rename (see the script); a change found only after the
// rename puts the other writer's file back (exit 3), or, when the new content has been changed as
// well, keeps both: exit 5 with "PELK_KEPT {path of the replaced file}".
std::string write_script(std::string_view path, const WriteScriptOptions& options, std::string_view id,
                         const StdinExpect& content);

// The read script: checks, header "@PELK size= nl= last= bin= sha=", then lines start..end, each
// cut at 8000 bytes with 0x1F and its full length, the body capped at 8 MiB.
std::string read_script(std::string_view path, std::uint64_t start, std::uint64_t end);

// The read step of an edit: the read script's checks, PELK_TOO_BIG (exit 4) above 32 MiB, the bytes.
std::string edit_read_script(std::string_view path);

struct ReadHeader {
  std::uint64_t size = 0;
  std::uint64_t nl = 0;
  std::optional<std::string> sha;  // exactly 64 characters, else none ("-" means none)
  bool last = false;
  bool bin = false;
};

// The header line of the read script; none when it does not start with "@PELK ", a word has no
// "=", or `size`/`nl` does not read as a decimal number (a leading "+" allowed).
std::optional<ReadHeader> parse_read_header(std::string_view line);

inline constexpr std::size_t kLineShowMax = 2000;

struct NumberedText {
  std::string text;
  std::uint64_t lines = 0;
  std::optional<std::string> eol;  // "crlf" or "mixed"
};

// The read body as `file read` shows it: "{:>6}\t{line}\n" per line from `first`; a line the host
// shortened (text, 0x1F, full length) or one longer than 2000 bytes shows its first 2000 bytes and
// "… [line truncated, {n} bytes]"; a final CR is dropped and counted, any other CR shows as "\r".
// With `cut`, a last piece without its line feed is dropped unless it is the only one.
NumberedText render_numbered_lines(std::string_view output, std::uint64_t first, bool cut);

struct EditCandidate {
  std::string old_text;
  std::string new_text;
  std::optional<std::string> note;
};

// The exact pair, then the CRLF form, then the LF form, each kept only when its old text differs
// from those before it.
std::vector<EditCandidate> edit_candidates(std::string_view old_text, std::string_view new_text);

// A failed script as an Error: "{verb} {path}: {stderr trimmed}", NOT_FOUND for "no such file",
// else REMOTE with the --sudo hint for "permission denied" (without sudo) or the sudo-password hint.
Error classify_file_error(std::string_view verb, std::string_view path, std::string_view stderr_bytes, bool sudo);

// `text` with `from` (not empty) replaced by `to`: every occurrence, left to right without
// overlaps, or only the first.
std::string replace_occurrences(std::string_view text, std::string_view from, std::string_view to, bool all = true);

// The pieces between line feeds: one more than there are line feeds (so a text that ends with one
// ends with an empty piece).
std::vector<std::string_view> split_at_lf(std::string_view text);

// The copy engine's old name for ascii_lower (core/text/ascii_case.h), until it moves to that one.
inline std::string lower_ascii(std::string_view text) { return ascii_lower(text); }

// The first line of `text` that starts with `prefix`, without it.
std::optional<std::string> line_value(std::string_view text, std::string_view prefix);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace pelk
