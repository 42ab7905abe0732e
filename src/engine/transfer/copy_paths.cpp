#include "engine/transfer/copy_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/files/file_helpers.h"
#include "engine/transfer/sha256_stream.h"

namespace pelk::transfer {

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty() || base == ".") return std::string(name);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") return fmt::format("/{}", name);
  return fmt::format("{}/{}", base, name);
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string plain_path(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (!segment.empty() && segment != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += segment;
    }
    at = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string base_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::string(path);
  return std::string(path.substr(sep + 1));
}

namespace {

// The longest file name the usual file systems take (ext4, XFS, btrfs, tmpfs: 255 bytes).
constexpr std::size_t kNameMax = 255;
// Bytes of the destination's name kept in a shortened partial name; 16 hex digits of its hash
// keep two long names with the same start apart.
constexpr std::size_t kKeptNameBytes = 200;

// ".{name}.pelk-part", or, when that would be longer than a file name may be (a legal 255-byte
// name), ".{start of name}~{hash}.pelk-part": still the same for the same destination, so a copy
// run again resumes it, and still ending in the suffix listings skip.
std::string part_name(std::string_view name) {
  if (name.size() + 1 + kPartSuffix.size() <= kNameMax) return fmt::format(".{}{}", name, kPartSuffix);
  std::size_t kept = kKeptNameBytes;
  // Never cut inside a UTF-8 sequence: the name stays as valid as the destination's.
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  return fmt::format(".{}~{}{}", name.substr(0, kept), sha256_hex(name).substr(0, 16), kPartSuffix);
}

// Room a run's mark takes in a partial name: "~" and the mark (at most kRunMarkMax bytes; a Windows
// start mark alone has 18 digits), and what a run's name keeps of a long destination name.
constexpr std::size_t kRunMarkMax = 64;
constexpr std::size_t kRunKeptNameBytes = 160;

}  // namespace

std::string run_part_prefix(std::string_view name) {
  if (name.size() + 2 + kRunMarkMax + kPartSuffix.size() <= kNameMax) return fmt::format(".{}~", name);
  std::size_t kept = kRunKeptNameBytes;
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  return fmt::format(".{}~{}~", name.substr(0, kept), sha256_hex(name).substr(0, 16));
}

std::string part_path(std::string_view path) {
  const std::string name = part_name(base_name(path));
  const bool has_parent = path.find('/') != std::string_view::npos;
  return has_parent ? join_path(parent_path(path), name) : name;
}

namespace {

bool is_windows_separator(char c) { return c == '/' || c == '\\'; }

// "C:\", "C:/", "C:", "\" or "/": a path that has no parent.
bool is_windows_root(std::string_view path) {
  if (path.size() == 1) return is_windows_separator(path[0]);
  if (path.size() == 2) return path[1] == ':';
  return path.size() == 3 && path[1] == ':' && is_windows_separator(path[2]);
}

std::string_view without_windows_trailing(std::string_view path) {
  while (path.size() > 1 && is_windows_separator(path.back()) && !is_windows_root(path)) path.remove_suffix(1);
  return path;
}

bool is_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

std::string join_path(PathRule rule, std::string_view base, std::string_view name) {
  if (rule == PathRule::Posix) return join_path(base, name);
  if (base.empty() || base == ".") return std::string(name);
  base = without_windows_trailing(base);
  if (is_windows_separator(base.back())) return fmt::format("{}{}", base, name);
  return fmt::format("{}\\{}", base, name);
}

std::string parent_path(PathRule rule, std::string_view path) {
  if (rule == PathRule::Posix) return parent_path(path);
  path = without_windows_trailing(path);
  if (is_windows_root(path)) return std::string(path);
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return path.size() > 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : ".";
  // The parent of "C:\x" is the root "C:\", of "\x" the root "\".
  if (is_windows_root(path.substr(0, sep + 1))) return std::string(path.substr(0, sep + 1));
  return std::string(path.substr(0, sep));
}

namespace {

// `name` in the folder of `path`, or `name` alone when `path` names no folder.
std::string sibling_path(PathRule rule, std::string_view path, std::string name) {
  const bool has_parent = rule == PathRule::Posix
                              ? path.find('/') != std::string_view::npos
                              : path.find_first_of("/\\") != std::string_view::npos || (path.size() > 1 && path[1] == ':');
  return has_parent ? join_path(rule, parent_path(rule, path), name) : name;
}

}  // namespace

std::string part_path(PathRule rule, std::string_view path) {
  return sibling_path(rule, path, part_name(base_name(path)));
}

std::string run_part_path(PathRule rule, std::string_view path, std::string_view run) {
  return sibling_path(rule, path, fmt::format("{}{}{}", run_part_prefix(base_name(path)), run, kPartSuffix));
}

bool is_plain_segment(PathRule rule, std::string_view name) {
  if (!is_plain_segment(name)) return false;
  if (rule == PathRule::Posix) return true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return name.back() != '.' && name.back() != ' ' && !is_device_name(name);
}

bool has_trailing_separator(std::string_view path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

bool is_contents_only(std::string_view path) {
  return path == "." || path.ends_with("/.") || path.ends_with("\\.");
}

std::string contents_folder(std::string_view path) {
  if (!is_contents_only(path) || path.size() < 2) return std::string(path);
  path.remove_suffix(1);
  // A root keeps its separator ("/", "C:\\").
  if (path.size() > 1 && path[path.size() - 2] != ':') path.remove_suffix(1);
  return std::string(path);
}

std::string remote_open_path(std::string_view path) {
  if (path.empty()) return ".";
  std::string relative = sftp_relative_path(path);
  return relative.empty() ? "." : relative;
}

bool is_plain_segment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool walk_order_before(std::string_view a, std::string_view b) {
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

namespace {

// The length of the class that opens `p` ("[" ... "]"), 0 when it is not closed.
std::size_t class_length(std::string_view p) {
  std::size_t i = 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') ++i;
  return i < p.size() ? i + 1 : 0;
}

// Whether `c` is in the class whose text between the brackets is `body`.
bool in_class(std::string_view body, char c) {
  bool negated = false;
  if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
    negated = true;
    body.remove_prefix(1);
  }
  const auto byte = static_cast<unsigned char>(c);
  bool found = false;
  for (std::size_t j = 0; j < body.size() && !found;) {
    if (j + 2 < body.size() && body[j + 1] == '-') {
      found = static_cast<unsigned char>(body[j]) <= byte && byte <= static_cast<unsigned char>(body[j + 2]);
      j += 3;
    } else {
      found = body[j] == c;
      ++j;
    }
  }
  return found != negated;
}

}  // namespace

Result<void> check_exclude_patterns(const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    for (std::size_t i = pattern.find('['); i != std::string::npos; i = pattern.find('[', i + 1)) {
      const std::size_t n = class_length(std::string_view(pattern).substr(i));
      if (n == 0) {
        return fail(ErrorCode::Usage,
                    fmt::format("--exclude '{}': '[' opens a character class that is never closed with ']'", pattern));
      }
      if (std::string_view(pattern).substr(i, n).find("[:", 1) != std::string_view::npos) {
        return fail(ErrorCode::Usage,
                    fmt::format("--exclude '{}': named character classes such as [:alpha:] are not supported; "
                                "list the characters, as in [a-zA-Z]",
                                pattern));
      }
      i += n - 1;
    }
  }
  return {};
}

bool glob_match(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.starts_with("**")) {
    // A "/" right after "**" belongs to it: "**/x" is "**x", so it matches x, a/x and ax alike.
    std::string_view rest = p.substr(2);
    if (rest.starts_with("/")) rest.remove_prefix(1);
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (glob_match(rest, t.substr(i))) return true;
    }
    return false;
  }
  if (p[0] == '*') {
    std::string_view rest = p.substr(1);
    for (std::size_t i = 0;; ++i) {
      if (glob_match(rest, t.substr(i))) return true;
      if (i >= t.size() || t[i] == '/') return false;
    }
  }
  if (t.empty()) return false;
  if (p[0] == '?') return t[0] != '/' && glob_match(p.substr(1), t.substr(1));
  if (p[0] == '[') {
    if (const std::size_t n = class_length(p); n > 0) {
      return t[0] != '/' && in_class(p.substr(1, n - 2), t[0]) && glob_match(p.substr(n), t.substr(1));
    }
  }
  return p[0] == t[0] && glob_match(p.substr(1), t.substr(1));
}

bool is_excluded(const std::vector<std::string>& patterns, std::string_view rel_path, bool is_dir) {
  const auto slash = rel_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  for (std::string_view pattern : patterns) {
    if (pattern.ends_with("/")) {
      if (!is_dir) continue;
      pattern.remove_suffix(1);
    }
    if (pattern.empty()) {
      if (glob_match(pattern, last)) return true;
      continue;
    }
    if (pattern.starts_with("/")) {
      if (glob_match(pattern.substr(1), rel_path)) return true;
      continue;
    }
    if (pattern.find('/') == std::string_view::npos) {
      if (glob_match(pattern, last)) return true;
      continue;
    }
    if (glob_match(pattern, rel_path) || glob_match(fmt::format("**/{}", pattern), rel_path)) return true;
  }
  return false;
}

std::string tree_sha256(std::vector<std::pair<std::string_view, std::string_view>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Hashed a piece at a time: a tree of tens of thousands of files makes megabytes of lines.
  Sha256Stream hash;
  std::string lines;
  for (const auto& [path, digest] : pairs) {
    lines.append(digest).append("  ./").append(path).push_back('\n');
    if (lines.size() >= (64u << 10)) {
      hash.update(lines);
      lines.clear();
    }
  }
  hash.update(lines);
  return hash.hex_digest();
}

void keep_first_changed(CopyResult& result, const std::vector<std::string>& lines) {
  const std::size_t kept = std::min(lines.size(), kChangedListMax);
  result.changed.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept));
  result.changed_more = lines.size() - kept;
}

std::string host_words_line(std::string_view text) {
  text = utf8::trim_space(text);
  text = text.substr(0, text.find('\n'));
  constexpr std::size_t kMost = 160;
  if (text.size() <= kMost) return escape_controls(text);
  return escape_controls(text.substr(0, utf8::floor_boundary(text, kMost))) + "...";
}

}  // namespace pelk::transfer
