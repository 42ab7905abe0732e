// Setting one key of config.toml by editing lines, so nothing the reader would drop (comments,
// unknown keys, other tools' tables) is lost.
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/config.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// Lines without their line ends; a CR right before a LF goes with it. Text after the last LF
// is a line when it is not empty.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_blank(std::string_view line) { return utf8::trim_start_space(line).empty(); }

// `key = ...` at the top level: the key's bytes after leading white space, then "=" after
// white space. A longer key that begins with these bytes does not match.
bool sets_key(std::string_view line, std::string_view key) {
  auto rest = utf8::trim_start_space(line);
  if (!rest.starts_with(key)) return false;
  return utf8::trim_start_space(rest.substr(key.size())).starts_with('=');
}

std::string with_key_set(std::string_view text, std::string_view key, std::string_view value) {
  auto lines = split_lines(text);
  std::size_t first_table = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (utf8::trim_start_space(lines[i]).starts_with('[')) {
      first_table = i;
      break;
    }
  }
  std::string line = fmt::format("{} = {}", key, value);
  bool replaced = false;
  for (std::size_t i = 0; i < first_table && !replaced; ++i) {
    if (sets_key(lines[i], key)) {
      lines[i] = line;
      replaced = true;
    }
  }
  if (!replaced) {
    std::size_t at = 0;
    for (std::size_t i = first_table; i > 0; --i) {
      if (!is_blank(lines[i - 1])) {
        at = i;
        break;
      }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
  }
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

Result<void> set_config_value(const DataDir& dir, std::string_view key, std::string_view value) {
  const auto path = dir.config_file_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ErrorCode::Io, ec.message());
  // Two edits at once would each start from the same file and one would be lost.
  auto lock = acquire_file_lock(dir.lock_path("config.lock"));
  if (!lock) return fail(lock.error());

  auto text = read_text_file_if_exists(path, kConfigFileBound);
  if (!text) return fail(naming_file(text.error(), path, "cannot read"));
  std::string next = with_key_set(text->value_or(""), key, value);
  if (auto parsed = parse_config_toml(next); !parsed) {
    return fail(ErrorCode::Io, fmt::format("toml parse: {}: {}", path_utf8(path), parsed.error()));
  }
  return write_file_atomically(path, next);
}

}  // namespace pelk
