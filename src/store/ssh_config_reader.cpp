#include "store/ssh_config_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/file_status.h"
#include "platform/path_text.h"
#include "store/host_text.h"
#include "store/ssh_config_env.h"
#include "store/ssh_config_file.h"
#include "store/wildcard.h"

namespace pelk {
namespace {

constexpr int kMaxIncludeDepth = 15;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

// One character of a line: a UTF-8 sequence, or a single byte that is not part of one. Only
// ASCII characters and white space mean anything to the word rules, so every byte reaches the
// words as it stands in the file.
struct LineChar {
  char32_t c;  // U+FFFD for a byte that is not UTF-8 (never white space, never special)
  std::string_view bytes;
};

LineChar next_char(std::string_view line, std::size_t& pos) {
  auto step = utf8::step(line, pos);
  std::size_t length = step.kind == utf8::Step::Valid ? step.length : 1;
  LineChar out{step.kind == utf8::Step::Valid ? step.code_point : utf8::kReplacement, line.substr(pos, length)};
  pos += length;
  return out;
}

// OpenSSH's word rules: double quotes group, a backslash escapes only '\' and '"', '#' starts a
// comment at a word start, and the first '=' may separate the keyword from its value.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, marked = false, added = false;
  auto end_word = [&] {
    if (!word.empty() || marked) {
      words.push_back(word);
      added = true;
    }
    word.clear();
    marked = false;
  };
  for (std::size_t pos = 0; pos < line.size();) {
    LineChar ch = next_char(line, pos);
    char32_t c = ch.c;
    if (c == U'"') {
      quoted = !quoted;
      marked = true;
      continue;
    }
    if (c == U'\\' && pos < line.size() && (line[pos] == '\\' || line[pos] == '"')) {
      word += line[pos++];
      marked = true;
      continue;
    }
    if (quoted) {
      word += ch.bytes;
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
    word += ch.bytes;
  }
  end_word();
  std::erase(words, "=");
  return words;
}

// Characters for the wildcard match, every byte kept: a byte that is not UTF-8 becomes a lone
// surrogate (U+DC80 + its low bits), which no UTF-8 text holds, so it matches only itself and a
// '?' takes it as one character, as OpenSSH's byte match does.
std::u32string match_characters(std::string_view text, bool lower) {
  if (utf8::is_valid(text)) return utf8_to_code_points(lower ? unicode_lower(text) : std::string(text));
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    auto step = utf8::step(text, pos);
    if (step.kind != utf8::Step::Valid) {
      out += static_cast<char32_t>(0xDC00 | static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    std::string_view sequence = text.substr(pos, step.length);
    pos += step.length;
    if (lower) out += utf8_to_code_points(unicode_lower(sequence));
    else out += step.code_point;
  }
  return out;
}

bool is_regular_after_links(const std::filesystem::path& path) {
  auto st = file_status(path);
  return st && st->kind == FileKind::Regular;
}

Result<void> read_included(const std::filesystem::path& path, const std::filesystem::path& include_base, int depth,
                           std::vector<SshConfigEntry>& entries) {
  // OpenSSH reads nothing from a folder and passes over a file that is not there; anything else
  // that cannot be taken fails the reading, since its settings would be lost without a word.
  if (auto st = file_status(path); st && st->kind == FileKind::Directory) return {};
  auto text = read_ssh_config_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  return parse_ssh_config(**text, include_base, depth, entries, path);
}

struct Criterion {
  std::string_view name;
  int words;
  bool supported;
};

constexpr std::array<Criterion, 13> kCriteria{{
    {"all", 1, true},
    {"canonical", 1, true},
    {"final", 1, true},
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

// Commands OpenSSH takes as the rest of the line, quotes and all, since they go to a shell.
bool takes_command_text(std::string_view keyword) {
  return keyword == "proxycommand" || keyword == "localcommand" || keyword == "remotecommand" ||
         keyword == "knownhostscommand";
}

// The command after the keyword (and any blanks and '=' after it) as written, without a comment
// at its end; none when the keyword is not plainly at the start of the line.
std::optional<std::string> command_text(std::string_view line, std::string_view keyword) {
  auto end = line.find_first_of(" \t=\"");
  if (end == std::string_view::npos || line[end] == '"' || ascii_lower(line.substr(0, end)) != keyword) {
    return std::nullopt;
  }
  auto start = line.find_first_not_of(" \t\f\v=", end);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(start);
  // OpenSSH keeps the whole rest of the line and its shell drops a comment at the end. Our
  // commands run without a shell, so the comment goes here, where a shell's would start: at a
  // '#' that begins a word outside single and double quotes.
  char quote = 0;
  bool word_start = true;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;  // no escape inside single quotes
    } else if (c == '\\') {
      ++i;  // the next character is taken as it stands, a quote or a '#' too
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      word_start = true;
      continue;
    } else if (c == '#' && word_start) {
      rest = rest.substr(0, i);
      break;
    }
    word_start = false;
  }
  rest = utf8::trim_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string join_values(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out;
}

bool is_none(std::string_view value) { return ascii_iequals(value, "none"); }

// Whether the directive's values are stored: the first occurrence of most keywords, every one of a
// few. A jump and a proxy command exclude each other as in OpenSSH's client: any ProxyCommand
// (`none` too) keeps a later ProxyJump out, and a ProxyJump keeps a later ProxyCommand out unless
// it is `none`, which only says "no jump".
bool stores(const ResolvedSshHost& resolved, std::string_view kw) {
  if (stores_every_occurrence(kw)) return true;
  const auto& options = resolved.options;
  if (options.contains(std::string(kw))) return false;
  if (kw == "proxyjump") return !options.contains("proxycommand");
  if (kw == "proxycommand") {
    auto jump = resolved.first("proxyjump");
    return !jump || is_none(*jump);
  }
  return true;
}

// Keywords OpenSSH adds once however often they are met (in two blocks, or again in the final
// pass): a key listed twice would be offered twice, and each refusal counts against the server's
// MaxAuthTries. SendEnv is not among them, as in OpenSSH.
bool stores_once(std::string_view keyword) {
  return keyword == "identityfile" || keyword == "certificatefile" || keyword == "localforward" ||
         keyword == "remoteforward" || keyword == "dynamicforward";
}

// OpenSSH takes a ProxyJump up to the first blank and drops a comment in it: `ProxyJump j1 , j2`
// jumps through j1 alone.
std::string jump_text(const std::vector<std::string>& values) {
  std::string_view first = values.front();
  return std::string(first.substr(0, first.find('#')));
}

void store_directive(ResolvedSshHost& resolved, const SshConfigEntry& entry) {
  const std::string& kw = entry.keyword;
  if (!stores(resolved, kw)) return;
  std::vector<std::string> items;
  if (kw == "userknownhostsfile" || kw == "globalknownhostsfile") items = entry.values;
  else if (kw == "proxyjump") items = {jump_text(entry.values)};
  else items = {join_values(entry.values)};
  auto& stored = resolved.options[kw];
  if (stores_once(kw) && std::find(stored.begin(), stored.end(), items.front()) != stored.end()) return;
  stored.insert(stored.end(), items.begin(), items.end());
  if (!std::all_of(items.begin(), items.end(), [](const auto& v) { return utf8::is_valid(v); })) {
    resolved.undecodable.push_back({kw, ssh_config_place(entry)});
  }
}

// One walk over the entries. The first pass matches Host lines against the name given; the
// final pass (OpenSSH's second reading, after canonicalisation) against the expanded HostName.
struct Pass {
  std::string_view host_name;      // what Host lines match
  std::string_view original_name;  // the name given
  const std::optional<std::string>& user;
  const std::filesystem::path& include_base;
  bool final_pass = false;
  bool asks_final = false;  // a Match line asked for the final pass
};

struct MatchOutcome {
  bool supported_held = true;
  std::vector<std::string> unsupported;
  bool waits_for_canonical = false;  // only an unmet `canonical` kept it from holding
};

MatchOutcome evaluate_match(const std::vector<std::string>& words, const ResolvedSshHost& resolved, Pass& pass) {
  MatchOutcome out;
  bool others_held = true, canonical_failed = false;
  for (std::size_t i = 0; i < words.size();) {
    std::string word = ascii_lower(words[i]);
    bool negated = word.starts_with('!');
    std::string name = negated ? word.substr(1) : word;
    auto row = std::find_if(kCriteria.begin(), kCriteria.end(), [&](const Criterion& c) { return c.name == name; });
    std::string argument = i + 1 < words.size() ? words[i + 1] : std::string();
    int used = row == kCriteria.end() ? 1 : row->words;
    i += static_cast<std::size_t>(used);
    if (row == kCriteria.end() || !row->supported) {
      out.unsupported.push_back(name);
      continue;
    }
    bool holds = true;
    if (name == "canonical" || name == "final") {
      // Names are never canonicalised, so both hold only in the final pass, as in OpenSSH
      // without CanonicalizeHostname; a `final` asks for that pass.
      holds = pass.final_pass;
      if (name == "final" && !negated) pass.asks_final = true;
    } else if (name != "all") {
      std::string value;
      if (name == "host") {
        value = resolved_host_address(resolved, pass.original_name);
      } else if (name == "originalhost") {
        value = std::string(pass.original_name);
      } else if (name == "user") {
        auto stored = resolved.first("user");
        value = pass.user ? *pass.user : stored ? *stored : default_ssh_user();
      } else {
        value = default_ssh_user();
      }
      holds = match_host_patterns({argument}, value);
    }
    if (negated) holds = !holds;
    out.supported_held &= holds;
    if (name == "canonical" && !negated && !holds) canonical_failed = true;
    else others_held &= holds;
  }
  out.waits_for_canonical = canonical_failed && others_held;
  return out;
}

void add_once(std::vector<std::string>& texts, std::string text) {
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

// Only an Include past the depth limit stays a directive. It is not read (OpenSSH fails the whole
// configuration there), and each file it names is noted, so that its settings are not lost
// without a word; a name that matches no file loses nothing.
void note_unread_includes(const SshConfigEntry& entry, const std::filesystem::path& include_base,
                          ResolvedSshHost& resolved) {
  for (const auto& argument : entry.values) {
    for (const auto& path : expand_include_path(argument, include_base)) {
      if (!is_regular_after_links(path)) continue;
      add_once(resolved.notes, fmt::format("include: {} is nested more than {} levels deep; not read",
                                           utf8::to_valid_lossy(path_utf8(path)), kMaxIncludeDepth + 1));
    }
  }
}

void apply_entries(const std::vector<SshConfigEntry>& entries, ResolvedSshHost& resolved, Pass& pass) {
  bool active = true;
  // Inside a file included where no block applied, no Host or Match line applies either.
  bool never = false;
  std::vector<std::pair<bool, bool>> outside;  // the state at each open Include
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case SshConfigEntry::Kind::HostBlock:
        active = !never && match_host_patterns(entry.values, pass.host_name);
        break;
      case SshConfigEntry::Kind::MatchBlock: {
        auto match = evaluate_match(entry.values, resolved, pass);
        active = false;
        if (never) break;
        if (match.waits_for_canonical && !pass.final_pass) {
          add_once(resolved.notes,
                   "match canonical: host names are not canonicalized, so the block applies only in a final pass "
                   "(Match final), as in OpenSSH without CanonicalizeHostname");
        }
        if (!match.supported_held) break;
        for (const auto& name : match.unsupported) {
          // The word goes into messages and records, which hold text.
          std::string warning = "Match " + utf8::to_valid_lossy(name);
          if (pass.final_pass) add_once(resolved.warnings, std::move(warning));
          else resolved.warnings.push_back(std::move(warning));
        }
        active = match.unsupported.empty();
        break;
      }
      case SshConfigEntry::Kind::Directive:
        if (!active || entry.values.empty()) break;
        if (entry.keyword == "include") note_unread_includes(entry, pass.include_base, resolved);
        else store_directive(resolved, entry);
        break;
      case SshConfigEntry::Kind::IncludeStart:
        outside.emplace_back(active, never);
        never = never || !active;
        break;
      case SshConfigEntry::Kind::IncludeEnd:
        if (!outside.empty()) {
          std::tie(active, never) = outside.back();
          outside.pop_back();
        }
        break;
    }
  }
}

// OpenSSH reads the configuration a second time for `Match final` and for canonicalisation.
bool wants_final_pass(const ResolvedSshHost& resolved, const Pass& pass) {
  if (pass.asks_final) return true;
  auto canonicalize = resolved.first("canonicalizehostname");
  return canonicalize && !ascii_iequals(*canonicalize, "no");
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

std::string ssh_config_place(const SshConfigEntry& entry) {
  if (entry.file.empty()) return fmt::format("line {}", entry.line);
  return fmt::format("{}, line {}", entry.file, entry.line);
}

Result<void> parse_ssh_config(std::string_view text, const std::filesystem::path& include_base, int depth,
                              std::vector<SshConfigEntry>& entries, const std::filesystem::path& file) {
  // Windows editors start a UTF-8 file with a byte-order mark, which would glue onto the first
  // keyword and make the first Host line an unknown directive that applies to every host.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::string file_text = file.empty() ? std::string() : path_utf8(file);
  int line_number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    ++line_number;
    auto lf = text.find('\n', start);
    auto end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view raw = text.substr(start, end - start);
    if (lf != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    start = end + 1;
    auto line = utf8::trim_space(raw);
    if (!line.empty() && line.front() != '#') {
      auto words = split_words(line);
      if (!words.empty()) {
        SshConfigEntry entry;
        entry.keyword = ascii_lower(words.front());
        entry.values.assign(words.begin() + 1, words.end());
        entry.file = file_text;
        entry.line = line_number;
        if (takes_command_text(entry.keyword) && !entry.values.empty()) {
          if (auto command = command_text(line, entry.keyword)) entry.values = {std::move(*command)};
        }
        if (entry.keyword == "include" && depth <= kMaxIncludeDepth) {
          for (const auto& argument : entry.values) {
            for (const auto& path : expand_include_path(argument, include_base)) {
              entries.push_back({SshConfigEntry::Kind::IncludeStart, {}, {}, entry.file, entry.line});
              if (auto read = read_included(path, include_base, depth + 1, entries); !read) return read;
              entries.push_back({SshConfigEntry::Kind::IncludeEnd, {}, {}, entry.file, entry.line});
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
  return {};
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
  return wildcard_match_code_points(match_characters(pattern, ignore_case), match_characters(text, ignore_case));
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

Result<ResolvedSshHost> resolve_ssh_host(std::string_view text, const std::filesystem::path& include_base,
                                         std::string_view host_name, const std::optional<std::string>& user,
                                         const std::filesystem::path& file) {
  std::vector<SshConfigEntry> entries;
  if (auto parsed = parse_ssh_config(text, include_base, 0, entries, file); !parsed) {
    return std::unexpected(parsed.error());
  }
  ResolvedSshHost resolved;
  Pass first{host_name, host_name, user, include_base};
  apply_entries(entries, resolved, first);
  if (wants_final_pass(resolved, first)) {
    const std::string address = resolved_host_address(resolved, host_name);
    Pass second{address, host_name, user, include_base, true};
    apply_entries(entries, resolved, second);
  }
  auto& w = resolved.warnings;
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return resolved;
}

std::string resolved_host_address(const ResolvedSshHost& resolved, std::string_view name) {
  auto hostname = resolved.first("hostname");
  return hostname ? expand_ssh_tokens(*hostname, name, 22, "", name) : std::string(name);
}

Result<std::vector<ConcreteHostName>> list_concrete_hosts(std::string_view text,
                                                          const std::filesystem::path& include_base,
                                                          const std::filesystem::path& file) {
  std::vector<SshConfigEntry> entries;
  if (auto parsed = parse_ssh_config(text, include_base, 0, entries, file); !parsed) {
    return std::unexpected(parsed.error());
  }
  std::vector<ConcreteHostName> names;
  for (const auto& entry : entries) {
    if (entry.kind != SshConfigEntry::Kind::HostBlock) continue;
    for (const auto& word : entry.values) {
      for (auto piece : comma_pieces(word)) {
        if (piece.find_first_of("*?!") != std::string_view::npos) continue;
        if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return ascii_iequals(n.name, piece); })) {
          names.push_back({std::string(piece), ssh_config_place(entry)});
        }
      }
    }
  }
  return names;
}

Result<std::vector<std::string>> list_concrete_host_names(std::string_view text,
                                                          const std::filesystem::path& include_base,
                                                          const std::filesystem::path& file) {
  auto hosts = list_concrete_hosts(text, include_base, file);
  if (!hosts) return std::unexpected(hosts.error());
  std::vector<std::string> names;
  for (auto& host : *hosts) names.push_back(std::move(host.name));
  return names;
}

}  // namespace pelk
