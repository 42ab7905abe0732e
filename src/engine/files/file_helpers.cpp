#include "engine/files/file_helpers.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/exec/remote_command.h"
#include "engine/files/script_exit.h"
#include "engine/files/stdin_guard.h"

namespace pelk {
namespace {

constexpr std::uint64_t kReadLineMax = 8000;
constexpr std::uint64_t kReadBodyMax = 8388608;
constexpr std::uint64_t kHashSizeMax = 268435456;
constexpr std::uint64_t kEditSizeMax = 33554432;

// The read script's existence, folder and readability checks; a missing or unreadable file makes
// `cat` print the system's own text. Anything but a regular file (links followed) is refused before
// it is opened: reading a named pipe would wait for a writer until the time limit, and a device
// has no size to report.
std::string read_checks(std::string_view path) {
  return "p=" + script_path(path) +
         "; if [ ! -e \"$p\" ]; then cat -- \"$p\" >/dev/null; exit 1; fi; if [ -d \"$p\" ]; then echo 'is a "
         "directory' >&2; exit 1; fi; if [ ! -f \"$p\" ]; then k='a special file'; if [ -p \"$p\" ]; then k='a "
         "named pipe'; elif [ -S \"$p\" ]; then k='a socket'; elif [ -c \"$p\" ]; then k='a character device'; elif "
         "[ -b \"$p\" ]; then k='a block device'; fi; echo \"is $k, not a regular file\" >&2; exit 1; fi; [ -r \"$p\" "
         "] || { cat -- \"$p\" >/dev/null; exit 1; }; ";
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string crlf_form(std::string_view text) { return replace_occurrences(replace_occurrences(text, "\r\n", "\n"), "\n", "\r\n"); }
std::string lf_form(std::string_view text) { return replace_occurrences(text, "\r\n", "\n"); }

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The shown text of one line: whole when short, else its first 2000 bytes (at a character start)
// and the truncation note with the full length.
std::string shown_line(std::string_view text, std::optional<std::uint64_t> full_length) {
  if (!full_length && text.size() <= kLineShowMax) return std::string(text);
  std::uint64_t length = full_length ? *full_length : text.size();
  std::string_view head = text.substr(0, utf8::floor_boundary(text, std::min(text.size(), kLineShowMax)));
  return fmt::format("{}… [line truncated, {} bytes]", head, length);
}

}  // namespace

const std::string_view kHashPrelude =
    "if command -v sha256sum >/dev/null 2>&1; then hs() { sha256sum | cut -d' ' -f1; }; elif command -v shasum "
    ">/dev/null 2>&1; then hs() { shasum -a 256 | cut -d' ' -f1; }; elif command -v sha256 >/dev/null 2>&1; then hs() "
    "{ sha256 -q; }; elif command -v openssl >/dev/null 2>&1; then hs() { openssl dgst -sha256 | sed 's/.*= *//'; }; "
    "else hs() { cat >/dev/null; }; fi; h() { hs < \"$1\"; }; ";

bool needs_dot_slash(std::string_view path) {
  if (path.starts_with('-')) return true;
  // awk takes an operand NAME=VALUE for an assignment, not a file.
  if (path.empty() || !is_name_start(path[0])) return false;
  std::size_t i = 1;
  while (i < path.size() && is_name_char(path[i])) ++i;
  return i < path.size() && path[i] == '=';
}

std::string script_path(std::string_view path) {
  if (needs_dot_slash(path)) return shell_quote_path("./" + std::string(path));
  return shell_quote_path(path);
}

std::string sftp_relative_path(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  // The SFTP server starts in the home folder: "~", "~/" and "~//" all name it.
  path.remove_prefix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.empty() ? std::string(".") : std::string(path);
}

std::string write_script(std::string_view path, const WriteScriptOptions& options, std::string_view id,
                         const StdinExpect& content) {
  std::string s = "umask 022; t=" + script_path(path) + "; ";
  s += "if [ -L \"$t\" ]; then t=$(readlink -f -- \"$t\" 2>/dev/null || realpath -- \"$t\" 2>/dev/null || printf "
       "'%s' \"$t\"); fi; ";
  s += "if [ -d \"$t\" ]; then echo \"$t: is a directory\" >&2; exit 1; fi; ";
  if (options.mkdirs) {
    s += "mkdir -p \"$(dirname -- \"$t\")\" || exit 1; ";
  } else {
    s += "if [ ! -d \"$(dirname -- \"$t\")\" ]; then echo 'PELK_NODIR' >&2; exit 4; fi; ";
  }
  // The digest is needed for the content itself, guard or not.
  s += kHashPrelude;
  std::string guard;
  if (options.expect_sha256) {
    const std::string expected = ascii_lower(*options.expect_sha256);
    guard = fmt::format(
        "if [ ! -e \"$t\" ]; then echo 'PELK_CHANGED missing' >&2; exit 3; fi; cur=$(h \"$t\"); if [ -n \"$cur\" ] "
        "&& [ \"$cur\" != {} ]; then echo \"PELK_CHANGED $cur\" >&2; exit 3; fi; ",
        expected);
    // Checked first before the content is taken in, so a stale write is refused at once.
    s += guard;
  }
  s += fmt::format("tmp=\"$t.pelk-tmp-{}\"; ", id);
  // From here on the script leaves names beside the file: a lost channel or a stop must not keep
  // them there. Once the content is whole and checked the rename may still happen.
  // A backup still being copied ($bp) goes too: a torn one would pass for the old content.
  s += "bp=; ";
  if (options.expect_sha256) {
    s += fmt::format("o=\"$t.pelk-old-{}\"; ", id);
    s += exit_traps("rm -f \"$tmp\"; [ -z \"$o\" ] || rm -f \"$o\"; [ -z \"$bp\" ] || rm -f \"$bp\"");
  } else {
    s += exit_traps("rm -f \"$tmp\"; [ -z \"$bp\" ] || rm -f \"$bp\"");
  }
  s += "if [ -e \"$t\" ]; then ";
  if (options.backup) {
    // A backup keeps the old content, secrets included: 0600 in a folder only its owner can enter,
    // or no write at all.
    s += "bd=\"$HOME/.pelk/backups\"; (umask 077; mkdir -p \"$bd\") && chmod 700 \"$bd\" || exit 1; chmod 700 "
         "\"$HOME/.pelk\" 2>/dev/null; n=$(printf '%s' \"$t\" | tr / %); b=\"$bd/$n.$(date +%Y%m%d-%H%M%S).";
    s += id;
    s += "\"; bp=\"$b\"; cp -p \"$t\" \"$b\" && chmod 600 \"$b\" || exit 1; bp=; echo \"BACKUP=$b\"; ";
    if (options.backup_keep != 0) {
      s += fmt::format(
          "ls -1t \"$bd/$n\".* 2>/dev/null | tail -n +{} | while IFS= read -r f; do rm -f -- \"$f\"; done; ",
          options.backup_keep + 1);
    }
    if (options.backup_retention_days != 0) {
      s += fmt::format("find \"$bd\" -type f -mtime +{} -exec rm -f {{}} + 2>/dev/null; ",
                       options.backup_retention_days);
    }
  }
  s += "cp -p \"$t\" \"$tmp\" || exit 1; fi; ";
  // A channel cut partway ends the input like its real end: only the whole content is renamed.
  s += take_guarded_stdin("\"$tmp\"", content);
  if (options.mode) s += fmt::format("chmod {} \"$tmp\" || exit 1; ", *options.mode);
  if (!options.expect_sha256) {
    s += "mv -f \"$tmp\" \"$t\" || exit 1; echo \"TARGET=$t\"";
    return s;
  }
  // The digest guard has to hold at the rename, not only when the script began: taking in the
  // content (up to 64 MiB) leaves ample time for another writer.
  // - Writes of other pelk commands are kept apart by a lock on the file itself (flock, where the
  //   host has it): a second writer checks only once the first has renamed, and is refused.
  // - The file is checked again right before the rename, under a second name ($o, a hard link),
  //   and that same file (the one replaced) is checked once more after it: an append that landed
  //   between the last check and the rename is caught there, and the old file with the append is
  //   renamed back, unless the new content has been changed too, when both are kept.
  // What remains: a writer that holds the file open from before the rename and writes after the
  // last check (a log that stays open), a writer that renames its own file over ours between the
  // check and the rename, and, on a host without ln or flock, the moment between the check and
  // the rename. No shell script can close those without the other writer's help.
  s += "if command -v flock >/dev/null 2>&1 && { command exec 9<\"$t\"; } 2>/dev/null; then flock 9 2>/dev/null; "
       "fi; ";
  s += "l=; if ln \"$t\" \"$o\" 2>/dev/null; then l=1; else o=; fi; ";
  s += guard;
  // From the rename to the end of the check after it, a stop would remove $o, which may then hold
  // the only copy of the other writer's content: the check runs to its end.
  s += "trap '' HUP INT TERM; mv -f \"$tmp\" \"$t\" || exit 1; ";
  s += fmt::format(
      "if [ -n \"$l\" ]; then cur=$(h \"$o\"); if [ -n \"$cur\" ] && [ \"$cur\" != {} ]; then if [ \"$(h \"$t\")\" = "
      "'{}' ] && mv -f \"$o\" \"$t\"; then o=; echo \"PELK_CHANGED $cur\" >&2; exit 3; fi; echo \"PELK_KEPT $o\" >&2; "
      "o=; exit 5; fi; fi; ",
      ascii_lower(*options.expect_sha256), content.sha256);
  s += "echo \"TARGET=$t\"";
  return s;
}

std::string read_script(std::string_view path, std::uint64_t start, std::uint64_t end) {
  std::string s = read_checks(path);
  s += kHashPrelude;
  s += fmt::format(
      "s=$(wc -c < \"$p\" | tr -d ' '); n=$(wc -l < \"$p\" | tr -d ' '); last=1; if [ \"$s\" -gt 0 ] && [ \"$(tail "
      "-c 1 \"$p\" | wc -l | tr -d ' ')\" = 0 ]; then last=0; fi; a=$(head -c 8192 \"$p\" | wc -c | tr -d ' '); "
      "b=$(head -c 8192 \"$p\" | tr -d '\\000' | wc -c | tr -d ' '); bin=0; [ \"$a\" != \"$b\" ] && bin=1; sha=; [ "
      "\"$s\" -le {} ] && sha=$(h \"$p\"); echo \"@PELK size=$s nl=$n last=$last bin=$bin sha=${{sha:--}}\"; [ $bin "
      "= 1 ] && exit 0; LC_ALL=C awk -v s={} -v e={} -v m={} 'NR>=s {{ if (length($0) > m) printf "
      "\"%s\\037%d\\n\", substr($0, 1, m), length($0); else print }} NR>=e {{ exit }}' \"$p\" | head -c {}",
      kHashSizeMax, start, end, kReadLineMax, kReadBodyMax);
  return s;
}

std::string edit_read_script(std::string_view path) {
  return read_checks(path) +
         fmt::format("s=$(wc -c < \"$p\" | tr -d ' '); if [ \"$s\" -gt {} ]; then echo \"PELK_TOO_BIG $s\" >&2; "
                     "exit 4; fi; cat -- \"$p\"",
                     kEditSizeMax);
}

std::optional<ReadHeader> parse_read_header(std::string_view line) {
  if (!line.starts_with("@PELK ")) return std::nullopt;
  std::string_view rest = line.substr(6);
  ReadHeader header;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // Words are separated by white space, Unicode white space included.
    std::size_t start = pos;
    while (start < rest.size()) {
      std::size_t next = start;
      char32_t c = utf8::next(rest, next);
      if (!utf8::is_space(c)) break;
      start = next;
    }
    if (start >= rest.size()) break;
    std::size_t end = start;
    while (end < rest.size()) {
      std::size_t next = end;
      char32_t c = utf8::next(rest, next);
      if (utf8::is_space(c)) break;
      end = next;
    }
    std::string_view word = rest.substr(start, end - start);
    pos = end;
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    if (key == "size") {
      if (!parse_u64(value, header.size)) return std::nullopt;
    } else if (key == "nl") {
      if (!parse_u64(value, header.nl)) return std::nullopt;
    } else if (key == "sha") {
      header.sha = value.size() == 64 ? std::optional<std::string>(std::string(value)) : std::nullopt;
    } else if (key == "last") {
      header.last = value == "1";
    } else if (key == "bin") {
      header.bin = value == "1";
    }
  }
  return header;
}

std::string replace_occurrences(std::string_view text, std::string_view from, std::string_view to, bool all) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    if (!all) break;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> split_at_lf(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(pos));
      return pieces;
    }
    pieces.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

NumberedText render_numbered_lines(std::string_view output, std::uint64_t first, bool cut) {
  std::vector<std::string_view> pieces = split_at_lf(output);
  if (pieces.back().empty()) {
    pieces.pop_back();
  } else if (cut && pieces.size() > 1) {
    pieces.pop_back();
  }
  NumberedText out;
  bool saw_crlf = false;
  bool saw_lf = false;
  std::uint64_t number = first;
  for (std::string_view piece : pieces) {
    std::optional<std::uint64_t> full_length;
    std::string_view text = piece;
    if (std::size_t sep = piece.rfind('\x1f'); sep != std::string_view::npos) {
      std::uint64_t n = 0;
      std::string_view digits = piece.substr(sep + 1);
      bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (all_digits && parse_u64(digits, n)) {
        full_length = n;
        text = piece.substr(0, sep);
      }
    }
    if (!full_length && text.ends_with('\r')) {
      saw_crlf = true;
      text.remove_suffix(1);
    } else {
      saw_lf = true;
    }
    std::string line = replace_occurrences(text, "\r", "\\r");
    out.text += fmt::format("{:>6}\t{}\n", number, shown_line(line, full_length));
    ++number;
    ++out.lines;
  }
  if (saw_crlf) out.eol = saw_lf ? "mixed" : "crlf";
  return out;
}

std::vector<EditCandidate> edit_candidates(std::string_view old_text, std::string_view new_text) {
  std::vector<EditCandidate> out;
  out.push_back({std::string(old_text), std::string(new_text), std::nullopt});
  auto add = [&](std::string old_form, std::string new_form, std::string_view note) {
    for (const auto& c : out) {
      if (c.old_text == old_form) return;
    }
    out.push_back({std::move(old_form), std::move(new_form), std::string(note)});
  };
  add(crlf_form(old_text), crlf_form(new_text), "matched with CRLF line endings (the file uses CRLF)");
  add(lf_form(old_text), lf_form(new_text), "matched with LF line endings (your text had CRLF)");
  return out;
}

Error classify_file_error(std::string_view verb, std::string_view path, std::string_view stderr_bytes, bool sudo) {
  std::string text(utf8::trim_space(utf8::to_valid_lossy(stderr_bytes)));
  std::string lower = ascii_lower(text);
  Error error = error_new(ErrorCode::Remote, fmt::format("{} {}: {}", verb, path, text));
  if (lower.find("no such file") != std::string::npos) {
    error.code = ErrorCode::NotFound;
  } else if (!sudo && lower.find("permission denied") != std::string::npos) {
    error.hint = "retry with --sudo";
  } else if (lower.find("password is required") != std::string::npos ||
             lower.find("authentication failed") != std::string::npos ||
             text.find(kWrongSudoPasswordMarker) != std::string::npos) {
    // sudo's own words for a refused password vary ("Sorry, try again."): the prelude's line says it.
    error.hint = sudo_password_hint(text);
  }
  return error;
}

std::optional<std::string> line_value(std::string_view text, std::string_view prefix) {
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace pelk
