#include "store/ssh_config_reader.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/text/utf8.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/host_text.h"
#include "store/ssh_config_env.h"
#include "store/wildcard.h"

namespace pelk {
namespace {

constexpr int kMaxIncludeDepth = 15;

// The non-empty pieces of a comma list, untrimmed.
std::vector<std::string_view> comma_pieces(std::string_view word) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto comma = word.find(',', start);
    auto piece = word.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

// OpenSSH's word rules: double quotes group, a backslash escapes only '\' and '"', '#' starts a
// comment at a word start, and the first '=' may separate the keyword from its value.
std::vector<std::string> split_words(std::u32string_view line) {
  std::vector<std::string> words;
  std::u32string word;
  bool quoted = false, marked = false, added = false;
  auto end_word = [&] {
    if (!word.empty() || marked) {
      words.push_back(code_points_to_utf8(word));
      added = true;
    }
    word.clear();
    marked = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char32_t c = line[i];
    if (c == U'"') {
      quoted = !quoted;
      marked = true;
      continue;
    }
    if (c == U'\\' && i + 1 < line.size() && (line[i + 1] == U'\\' || line[i + 1] == U'"')) {
      word += line[++i];
      marked = true;
      continue;
    }
    if (quoted) {
      word += c;
      continue;
    }
    if (utf8::is_space(c)) {
      end_word();
      continue;
    }
    if (c == U'#' && word.empty() && !marked) break;
    if (c == U'=' && !added && !word.empty()) {
      end_word();
      continue;
    }
    word += c;
  }
  end_word();
  std::erase(words, "=");
  return words;
}

bool is_regular_after_links(const std::filesystem::path& path) {
  auto st = file_status(path);
  return st && st->kind == FileKind::Regular;
}

void read_included(const std::filesystem::path& path, const std::filesystem::path& include_base, int depth,
                   std::vector<SshConfigEntry>& entries) {
  // A folder opens but does not read; anything unreadable or not UTF-8 is passed over.
  if (auto st = file_status(path); !st || st->kind == FileKind::Missing || st->kind == FileKind::Directory) return;
  auto text = read_whole_file(path);
  if (!text || !utf8::is_valid(*text)) return;
  parse_ssh_config(*text, include_base, depth, entries);
}

struct Criterion {
  std::string_view name;
  int words;
  bool supported;
};

constexpr std::array<Criterion, 11> kCriteria{{
    {"all", 1, true},
    {"host", 2, true},
    {"originalhost", 2, true},
    {"user", 2, true},
    {"localuser", 2, true},
    {"exec", 2, false},
    {"tagged", 2, false},
    {"version", 2, false},
    {"command", 2, false},
    {"sessiontype", 2, false},
    {"localnetwork", 2, false},
}};

// Which stored values a directive keeps: every occurrence, or the first one only.
bool stores_every_occurrence(std::string_view keyword) {
  static constexpr std::array<std::string_view, 6> kEvery{"identityfile",  "certificatefile", "localforward",
                                                          "remoteforward", "dynamicforward",  "sendenv"};
  return std::find(kEvery.begin(), kEvery.end(), keyword) != kEvery.end();
}

std::string join_values(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out;
}

void store_directive(ResolvedSshHost& resolved, const SshConfigEntry& entry) {
  auto& options = resolved.options;
  const std::string& kw = entry.keyword;
  if (stores_every_occurrence(kw)) {
    options[kw].push_back(join_values(entry.values));
    return;
  }
  if (options.contains(kw)) return;
  if (kw == "userknownhostsfile" || kw == "globalknownhostsfile") {
    options[kw] = entry.values;
    return;
  }
  // A jump and a proxy command exclude each other: whichever comes first wins.
  if (kw == "proxyjump" && options.contains("proxycommand")) return;
  if (kw == "proxycommand" && options.contains("proxyjump")) return;
  options[kw] = {join_values(entry.values)};
}

// Evaluates one Match line; returns whether the block becomes active.
bool evaluate_match(const std::vector<std::string>& words, ResolvedSshHost& resolved, std::string_view host_name,
                    const std::optional<std::string>& user) {
  bool supported_held = true;
  std::vector<std::string> unsupported;
  for (std::size_t i = 0; i < words.size();) {
    std::string word = ascii_lower(words[i]);
    bool negated = word.starts_with('!');
    std::string name = negated ? word.substr(1) : word;
    auto row = std::find_if(kCriteria.begin(), kCriteria.end(), [&](const Criterion& c) { return c.name == name; });
    std::string argument = i + 1 < words.size() ? words[i + 1] : std::string();
    int used = row == kCriteria.end() ? 1 : row->words;
    i += static_cast<std::size_t>(used);
    if (row == kCriteria.end() || !row->supported) {
      unsupported.push_back(name);
      continue;
    }
    bool holds = true;
    if (name != "all") {
      std::string value;
      if (name == "host") {
        auto hostname = resolved.first("hostname");
        value = hostname ? *hostname : std::string(host_name);
      } else if (name == "originalhost") {
        value = std::string(host_name);
      } else if (name == "user") {
        auto stored = resolved.first("user");
        value = user ? *user : stored ? *stored : default_ssh_user();
      } else {
        value = default_ssh_user();
      }
      holds = match_host_patterns({argument}, value);
    }
    if (negated) holds = !holds;
    supported_held &= holds;
  }
  if (!supported_held) return false;
  for (const auto& name : unsupported) resolved.warnings.push_back("Match " + name);
  return unsupported.empty();
}

}  // namespace

const std::vector<std::string>& ResolvedSshHost::values(std::string_view keyword) const {
  static const std::vector<std::string> kNone;
  auto it = options.find(std::string(keyword));
  return it == options.end() ? kNone : it->second;
}

std::optional<std::string> ResolvedSshHost::first(std::string_view keyword) const {
  const auto& list = values(keyword);
  if (list.empty()) return std::nullopt;
  return list.front();
}

void parse_ssh_config(std::string_view text, const std::filesystem::path& include_base, int depth,
                      std::vector<SshConfigEntry>& entries) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    auto end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view raw = text.substr(start, end - start);
    if (lf != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    start = end + 1;
    auto line = utf8::trim_space(raw);
    if (!line.empty() && line.front() != '#') {
      auto words = split_words(utf8_to_code_points(line));
      if (!words.empty()) {
        SshConfigEntry entry;
        entry.keyword = ascii_lower(words.front());
        entry.values.assign(words.begin() + 1, words.end());
        if (entry.keyword == "include" && depth <= kMaxIncludeDepth) {
          for (const auto& argument : entry.values) {
            for (const auto& path : expand_include_path(argument, include_base)) {
              read_included(path, include_base, depth + 1, entries);
            }
          }
        } else {
          if (entry.keyword == "host") entry.kind = SshConfigEntry::Kind::HostBlock;
          else if (entry.keyword == "match") entry.kind = SshConfigEntry::Kind::MatchBlock;
          entries.push_back(std::move(entry));
        }
      }
    }
    if (lf == std::string_view::npos) break;
  }
}

std::vector<std::filesystem::path> expand_include_path(std::string_view argument,
                                                       const std::filesystem::path& include_base) {
  std::filesystem::path path(expand_home_path(argument));
  if (!path.is_absolute()) path = include_base / path;
  std::string file_name = path_utf8(path.filename());
  if (file_name.find_first_of("*?") == std::string::npos) return {path};
  std::vector<std::filesystem::path> found;
  std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name = path_utf8(it->path().filename());
    auto candidate = folder / name;
    if (wildcard_match(file_name, name, false) && is_regular_after_links(candidate)) found.push_back(candidate);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return found;
}

bool wildcard_match(std::string_view pattern, std::string_view text, bool ignore_case) {
  if (ignore_case) {
    return wildcard_match_code_points(utf8_to_code_points(unicode_lower(pattern)),
                                      utf8_to_code_points(unicode_lower(text)));
  }
  return wildcard_match_code_points(utf8_to_code_points(pattern), utf8_to_code_points(text));
}

bool match_host_patterns(const std::vector<std::string>& patterns, std::string_view name) {
  bool matched = false;
  for (const auto& word : patterns) {
    for (auto piece : comma_pieces(word)) {
      if (piece.front() == '!') {
        if (wildcard_match(piece.substr(1), name, true)) return false;
      } else if (wildcard_match(piece, name, true)) {
        matched = true;
      }
    }
  }
  return matched;
}

ResolvedSshHost resolve_ssh_host(std::string_view text, const std::filesystem::path& include_base,
                                 std::string_view host_name, const std::optional<std::string>& user) {
  std::vector<SshConfigEntry> entries;
  parse_ssh_config(text, include_base, 0, entries);
  ResolvedSshHost resolved;
  bool active = true;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case SshConfigEntry::Kind::HostBlock:
        active = match_host_patterns(entry.values, host_name);
        break;
      case SshConfigEntry::Kind::MatchBlock:
        active = evaluate_match(entry.values, resolved, host_name, user);
        break;
      case SshConfigEntry::Kind::Directive:
        if (active && !entry.values.empty()) store_directive(resolved, entry);
        break;
    }
  }
  auto& w = resolved.warnings;
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return resolved;
}

std::vector<std::string> list_concrete_host_names(std::string_view text, const std::filesystem::path& include_base) {
  std::vector<SshConfigEntry> entries;
  parse_ssh_config(text, include_base, 0, entries);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (entry.kind != SshConfigEntry::Kind::HostBlock) continue;
    for (const auto& word : entry.values) {
      for (auto piece : comma_pieces(word)) {
        if (piece.find_first_of("*?!") != std::string_view::npos) continue;
        if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return ascii_iequals(n, piece); })) {
          names.emplace_back(piece);
        }
      }
    }
  }
  return names;
}

}  // namespace pelk
