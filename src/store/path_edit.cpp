#include "store/path_edit.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "platform/account.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/path_entries.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

bool is_regular_file(const std::string& path) {
  auto st = file_status(path_from_utf8(path));
  return st && st->kind == FileKind::Regular;
}

bool any_entry_matches(std::string_view path_text, std::string_view folder) {
  std::size_t start = 0;
  for (;;) {
    auto at = path_text.find(kPathListSeparator, start);
    if (path_entry_matches(path_text.substr(start, at == std::string_view::npos ? at : at - start), folder)) return true;
    if (at == std::string_view::npos) return false;
    start = at + 1;
  }
}

}  // namespace

PathStatus path_status_of(std::string_view user, std::string_view system, std::string_view folder, PathOrder order) {
  const std::string combined = order == PathOrder::SystemFirst
                                   ? std::string(system) + kPathListSeparator + std::string(user)
                                   : std::string(user) + kPathListSeparator + std::string(system);
  PathStatus status;
  status.on_user_path = any_entry_matches(user, folder);
  status.on_system_path = any_entry_matches(system, folder);
  for (const auto& entry : path_search_entries(combined)) {
    auto candidate = program_candidate(entry);
    if (candidate && is_regular_file(*candidate)) {
      status.new_terminals_run = path_from_utf8(*candidate);
      break;
    }
  }
  status.unclosed_quote = unclosed_quote_piece(combined);
  return status;
}

}  // namespace pelk

// The login-script side of the PATH edit; Windows edits the registry (path_edit_registry.cpp).
#ifndef _WIN32

namespace pelk {
namespace {

constexpr std::string_view kBegin = "# >>> pelk path >>>";
constexpr std::string_view kEnd = "# <<< pelk path <<<";
constexpr std::string_view kNote = "# Written by `pelk path add` and `pelk path rm`; edits inside this block are replaced.";
// The block's folders come before the PATH the shell already has, so a new terminal runs the
// `pelk` added last even when another one is installed elsewhere; no empty entry (which would
// mean the current folder) when that PATH is empty.
constexpr std::string_view kExportStart = "export PATH=";
constexpr std::string_view kExportEnd = "\"${PATH:+:$PATH}\"";
// Older builds wrote a block that put its folders after the PATH; it is read, and rewritten in
// the form above by the next `path add`.
constexpr std::string_view kAppendingPrefix = "export PATH=\"${PATH:+$PATH:}\"";

// The profile as lines with their line ends, so that every byte outside the block is kept.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::string_view line_text(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string single_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// Reads back what single_quote wrote: quoted runs and \' between them, nothing else.
std::optional<std::string> single_unquote(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (s.starts_with("\\'")) {
      out += '\'';
      s.remove_prefix(2);
    } else if (s.front() == '\'') {
      auto close = s.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      out += s.substr(1, close - 1);
      s.remove_prefix(close + 1);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct Profile {
  std::string text;                 // empty when the file does not exist
  std::vector<std::string> lines;  // with their line ends
  std::optional<std::size_t> begin, end;  // the block's marker lines
  std::optional<std::string> value;       // the block's PATH text
  bool appends = false;                   // the block is an older one that appends its folders
};

Error read_error(const std::filesystem::path& profile, std::string_view why) {
  return error_new(ErrorCode::Io, fmt::format("read PATH from {}: {}", path_utf8(profile), why));
}

Result<Profile> load_profile(const std::filesystem::path& path) {
  Profile p;
  auto text = read_file_if_exists(path, kLoginScriptBound);
  if (!text) return fail(naming_file(text.error(), path, "read PATH from"));
  if (!*text) return p;
  p.text = std::move(**text);
  p.lines = lines_of(p.text);
  std::vector<std::size_t> begins, ends;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    auto line = line_text(p.lines[i]);
    if (line == kBegin) begins.push_back(i);
    if (line == kEnd) ends.push_back(i);
  }
  auto damaged = [&] {
    return read_error(path, fmt::format("the block from '{}' to '{}' is damaged; fix or delete it", kBegin, kEnd));
  };
  if (begins.empty() && ends.empty()) return p;
  if (begins.size() != 1 || ends.size() != 1 || ends[0] < begins[0]) return fail(damaged());
  p.begin = begins[0];
  p.end = ends[0];
  for (std::size_t i = *p.begin + 1; i < *p.end; ++i) {
    auto line = line_text(p.lines[i]);
    if (line.starts_with('#') || utf8::trim_space(line).empty()) continue;
    if (p.value) return fail(damaged());
    if (line.starts_with(kAppendingPrefix)) {
      p.value = single_unquote(line.substr(kAppendingPrefix.size()));
      p.appends = true;
    } else if (line.starts_with(kExportStart) && line.ends_with(kExportEnd) &&
               line.size() >= kExportStart.size() + kExportEnd.size()) {
      p.value = single_unquote(line.substr(kExportStart.size(), line.size() - kExportStart.size() - kExportEnd.size()));
    }
    if (!p.value) return fail(damaged());
  }
  if (!p.value) return fail(damaged());
  return p;
}

// The profile with the block holding `value`, or without a block when `value` is empty.
std::string compose_profile(const Profile& p, std::string_view value) {
  std::string block;
  if (!value.empty()) {
    block = fmt::format("{}\n{}\n{}{}{}\n{}\n", kBegin, kNote, kExportStart, single_quote(value), kExportEnd, kEnd);
  }
  if (!p.begin) {
    std::string out = p.text;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out + block;
  }
  std::string out;
  for (std::size_t i = 0; i < *p.begin; ++i) out += p.lines[i];
  out += block;
  for (std::size_t i = *p.end + 1; i < p.lines.size(); ++i) out += p.lines[i];
  return out;
}

Result<void> check_folder(const std::string& folder) {
  // The block's PATH is split on the separator and read line by line: either character inside
  // the folder would put other folders on the PATH.
  for (char bad : {kPathListSeparator, '\n', '\r'}) {
    if (folder.find(bad) != std::string::npos) {
      return fail(ErrorCode::Io, fmt::format("cannot put {} on PATH: the folder name contains {}", folder,
                                             bad == kPathListSeparator ? "':'" : "a line break"));
    }
  }
  return {};
}

template <class Edit>
Result<void> edit_user_path(const std::filesystem::path& folder, const PathPlaces& places, bool adding, Edit edit) {
  auto profile = load_profile(places.profile);
  if (!profile) return fail(profile.error());
  std::string current = profile->value.value_or("");
  std::string next = edit(current, path_utf8(folder));
  // An older appending block would still let another `pelk` win: an add rewrites it.
  if (next == current && !(adding && profile->appends)) return {};
  // A profile kept elsewhere and linked (a dotfiles checkout) is edited where it lives.
  auto target = places.profile;
  if (auto st = file_status(target, false); st && st->kind == FileKind::Symlink) {
    std::error_code ec;
    target = std::filesystem::canonical(places.profile, ec);
    if (ec) return fail(ErrorCode::Io, fmt::format("write PATH to {}: {}", path_utf8(places.profile), ec.message()));
  }
  const std::string text = compose_profile(*profile, next);
  // Taking the block out of a profile that held nothing else (one `path add` made) leaves no
  // empty file behind; a linked profile is the user's own file and stays.
  if (text.empty() && target == places.profile) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    if (ec) return fail(ErrorCode::Io, fmt::format("write PATH to {}: {}", path_utf8(places.profile), ec.message()));
    return {};
  }
  // The user's own login script keeps the access it had (a new one gets the usual 0644).
  auto written = write_file_atomically(target, text, {.keep_mode = true});
  if (!written) {
    return fail(ErrorCode::Io, fmt::format("write PATH to {}: {}", path_utf8(places.profile), written.error().message));
  }
  return {};
}

}  // namespace

Result<PathPlaces> default_path_places() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (auto account = account_home()) {
    home = path_utf8(*account);
  } else {
    return fail(ErrorCode::Io, "no home dir");
  }
  const char* path = std::getenv("PATH");
  return PathPlaces{std::filesystem::path(home) / ".profile", path ? path : ""};
}

Result<std::optional<std::string>> read_user_path_value(const std::filesystem::path& profile) {
  auto p = load_profile(profile);
  if (!p) return fail(p.error());
  return std::move(p->value);
}

Result<void> add_to_user_path(const std::filesystem::path& folder, const PathPlaces& places) {
  if (auto ok = check_folder(path_utf8(folder)); !ok) return ok;
  return edit_user_path(folder, places, true, [](const std::string& current, const std::string& dir) {
    return path_with_folder_first(current, dir);
  });
}

Result<void> remove_from_user_path(const std::filesystem::path& folder, const PathPlaces& places) {
  return edit_user_path(folder, places, false, [](const std::string& current, const std::string& dir) {
    return path_without_folder(current, dir);
  });
}

Result<PathStatus> locate_program_on_new_terminal_path(const std::filesystem::path& folder, const PathPlaces& places) {
  auto user_value = read_user_path_value(places.profile);
  if (!user_value) return fail(user_value.error());
  const std::string user = user_value->value_or("");
  const std::string& system = places.system_path;
  return path_status_of(user, system, path_utf8(folder), PathOrder::UserFirst);
}

}  // namespace pelk

#endif  // !_WIN32
