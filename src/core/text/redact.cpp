/*
 * Runs text through a chain of patterns, each pass masking the values it finds and handing its
 * result to the next. Patterns are compiled once, on first use; those used with redact_capture
 * hold the text to keep in group 1 and the value in a later group. Substring tests made once on
 * the input decide which passes can be skipped. A separate road masks exact values given by the
 * caller, longest first and without patterns.
 */
#include "core/text/redact.h"

#include <algorithm>
#include <array>

#include "core/text/ascii_case.h"
#include "core/text/fixed_regex.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

// Put only non-capturing groups in here: the option and assignment patterns read their value from
// group 3, which a capturing group would shift. A new keyword also needs a substring in the
// keyword test of Mentions, or texts holding only that keyword skip both passes.
#define PELK_KEYWORDS \
  "passw(?:or)?d|passwd|passphrase|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|auth[_-]?key|credentials?"
// Brings its own capturing group, which becomes group 2 behind the prefix group of a command
// pattern.
#define PELK_COMMAND_VALUE R"(('[^']*'|"[^"]*"|[^\s'";&|]+))"

const Regex& url_userinfo_pattern() {
  static const Regex re = compile_fixed_regex(R"(([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]+):([^\s/]+)@)");
  return re;
}

const Regex& authorization_pattern() {
  static const Regex re = compile_fixed_regex(
      R"re((?i)((?:proxy-)?authorization\s*:\s*(?:(?:bearer|basic|token|digest)\s+)?)([^\s'"\\]+))re");
  return re;
}

const Regex& cookie_pattern() {
  static const Regex re = compile_fixed_regex(R"re((?i)(\b(?:set-)?cookie\s*:\s*)([^'"\\\r\n]+))re");
  return re;
}

// Group 1 takes in the user name and its colon, so `curl -u bob:pw1` becomes `curl -u bob:******`;
// an option value without a colon does not match.
const Regex& user_option_pattern() {
  static const Regex re =
      compile_fixed_regex(R"re(((?:^|[\s;&|(])(?:-u|--user|--proxy-user)(?:\s+|=)['"]?[^\s:'"]+:)([^\s'"]+))re");
  return re;
}

// Where it appears, `[^;&|\n]` keeps a match inside one shell command, so a `-p` after a pipe is
// not tied to the tool before it. The mysql pattern demands the value right behind `-p`, since in
// `mysql -p shop` the next word is the database.
const std::array<Regex, 6>& command_password_patterns() {
  static const std::array<Regex, 6> res = {
      compile_fixed_regex(R"((\b(?:mysql|mariadb|mysqldump|mysqladmin|mysqlimport)\b[^;&|\n]*?\s-p))" PELK_COMMAND_VALUE),
      compile_fixed_regex(R"((\bsshpass\s+-p\s*))" PELK_COMMAND_VALUE),
      compile_fixed_regex(
          R"((\b(?:docker|podman|nerdctl|buildah|skopeo|helm)\b[^;&|\n]*?\blogin\b[^;&|\n]*?\s-p\s+))" PELK_COMMAND_VALUE),
      compile_fixed_regex(R"((\bredis-cli\b[^;&|\n]*?\s-a\s+))" PELK_COMMAND_VALUE),
      compile_fixed_regex(R"((\bsmbclient\b[^;&|\n]*?\s-U\s*[^\s%]+%))" PELK_COMMAND_VALUE),
      compile_fixed_regex(R"((\bopenssl\b[^;&|\n]*?\s-(?:k|pass|passin|passout)\s+(?:pass:)?))" PELK_COMMAND_VALUE),
  };
  return res;
}

// Group 2 is the option name that key_names_a_setting checks, group 3 the value. Plain `pass` must
// be the whole name: `--pass x` counts, `--bypass x` does not.
const Regex& secret_option_pattern() {
  static const Regex re = compile_fixed_regex(
      R"re((?i)((?:^|[\s;&|(])(--?(?:[a-z0-9_-]*(?:)re" PELK_KEYWORDS
      R"re()[a-z0-9_-]*|pass))(?:\s+|=))("[^"]*"|'[^']*'|[^\s;&|]+))re");
  return re;
}

// Group 2 is the key, with `pass` accepted alone or after a separator: `db_pass=x` counts,
// `compass=x` does not. The optional backslash and quote behind it admit JSON keys. After `=` an
// unquoted value must follow at once, so `PASSWORD= make` is left alone.
const Regex& secret_assignment_pattern() {
  static const Regex re = compile_fixed_regex(
      R"re((?i)((?:^|[^$\w.-])([a-z0-9_.-]*(?:)re" PELK_KEYWORDS
      R"re()[a-z0-9_.-]*|(?:[a-z0-9_.-]*[_.-])?pass)\\?["']?(?:\s*:\s*|\s*=))(\\"(?:[^"\\]|\\.)*\\"|\s*"[^"]*"|\s*'[^']*'|[^\s;&|,}"'\\]+))re");
  return re;
}

// Well-known credential shapes, in this order: AWS access key ids, OpenAI keys, GitHub tokens,
// GitHub fine-grained tokens, GitLab personal tokens, Google API keys, Slack tokens, JSON Web
// Tokens, and PEM private-key blocks (to the end of the text when the end line is missing).
const Regex& token_shape_pattern() {
  static const Regex re = compile_fixed_regex(
      R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"
      R"(|\bsk-[A-Za-z0-9_-]{16,})"
      R"(|\bgh[pousr]_[A-Za-z0-9]{20,})"
      R"(|\bgithub_pat_[A-Za-z0-9_]{20,})"
      R"(|\bglpat-[A-Za-z0-9_-]{20,})"
      R"(|\bAIza[0-9A-Za-z_-]{35})"
      R"(|\bxox[baprs]-[A-Za-z0-9-]{10,})"
      R"(|\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})"
      R"(|-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$))");
  return re;
}

const Regex& user_password_pair_pattern() {
  static const Regex re = compile_fixed_regex(R"(([A-Za-z_][A-Za-z0-9_.-]{0,31}):([A-Za-z0-9!#$%^&*+=_~-]{8,128}))");
  return re;
}

const Regex& mysql_tool_pattern() {
  static const Regex re = compile_fixed_regex(R"(\b(?:mysql|mariadb|mysqldump|mysqladmin)\b)");
  return re;
}

#undef PELK_KEYWORDS
#undef PELK_COMMAND_VALUE


bool is_quote_or_backslash(char c) { return c == '"' || c == '\'' || c == '\\'; }

// Values that name where a secret comes from (a prompt, a file, a variable, a descriptor) or
// are plain switches are not secrets themselves.
bool is_placeholder_value(std::string_view v) {
  if (v.empty() || v == kSecretMask) return true;
  if (v.size() == 1) return v[0] == '<' || v[0] == '>' || v[0] == '$' || v[0] == '/';
  char first = v[0];
  // The first character alone decides, so `$DB_PASS`, `<password>` and `/run/secrets/db` are kept
  // as written.
  if (first == '<' || first == '>' || first == '$' || first == '/') return true;
  if (v.starts_with("~/")) return true;
  std::string lower = ascii_lower(v);
  static constexpr std::string_view kWords[] = {"no",   "on",   "yes",  "off",   "fd:",
                                                "true", "none", "null", "false", "prompt"};
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  return lower.starts_with("fd:") || lower.starts_with("env:") || lower.starts_with("file:") ||
         lower.starts_with("stdin");
}

// Keys such as --token-count or api_key_name describe a secret rather than hold one.
bool key_names_a_setting(std::string_view key) {
  static constexpr std::string_view kWords[] = {
      "dir",   "env",    "cmd",    "url",    "ttl",    "len",    "max",    "min",     "file",
      "path",  "size",   "type",   "name",   "stdin",  "count",  "limit",  "tokens",  "expiry",
      "expire", "length", "policy", "prompt", "command", "timeout", "expires"};
  std::string lower = ascii_lower(key);
  std::size_t start = 0;
  while (start <= lower.size()) {
    // `--token-count` splits into two empty segments, `token` and `count`, and the last one
    // matches. Whole segments are compared, so `profile_token` does not count as `file`. When no
    // separator is left, `start` moves past the size and ends the loop.
    std::size_t end = lower.find_first_of("-._", start);
    if (end == std::string::npos) end = lower.size();
    std::string_view segment(lower.data() + start, end - start);
    for (auto w : kWords) {
      if (segment == w) return true;
    }
    start = end + 1;
  }
  return false;
}

// Rebuilds a match as group 1 plus the mask, so group 1 and the value group must span the whole
// match, or text between them is lost. Blanks and quotes are stripped only to judge the value:
// `password="$PW"` is returned unchanged, while `password="abc"` becomes `password=******`. With
// `check_key`, group 2 must be the key.
std::string redact_capture(std::string_view subject, const RegexMatch& m, bool check_key, std::size_t value_group) {
  std::string_view whole = *m.group(subject, 0);
  std::string_view v = utf8::trim_space(m.group(subject, value_group).value_or(""));
  while (!v.empty() && is_quote_or_backslash(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_quote_or_backslash(v.back())) v.remove_suffix(1);
  if (is_placeholder_value(v)) return std::string(whole);
  if (check_key && key_names_a_setting(m.group(subject, 2).value_or(""))) return std::string(whole);
  std::string out(m.group(subject, 1).value_or(""));
  out += kSecretMask;
  return out;
}

std::string redact_plain(const Regex& re, std::string_view text) {
  return re.replace_all(text, [](std::string_view s, const RegexMatch& m) { return redact_capture(s, m, false, 2); });
}

// A user:password pair counts only when it stands on its own (not inside a URL, a path, an
// address or a longer word) and the password looks generated: a capital, a small letter, a digit.
std::string redact_user_password_pairs(std::string_view text) {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : user_password_pair_pattern().find_all(text)) {
    auto prev = utf8::previous(text, m.start());
    std::optional<char32_t> next;
    if (m.end() < text.size()) {
      std::size_t p = m.end();
      next = utf8::next(text, p);
    }
    // Without the test against 0x80, the cast would turn U+013A into `:`. `c` must hold a value,
    // which the checks ahead of each call ensure.
    auto in = [](std::optional<char32_t> c, std::string_view set) {
      return *c < 0x80 && set.find(static_cast<char>(*c)) != std::string_view::npos;
    };
    bool bounded = (!prev || !(utf8::is_alphanumeric(*prev) || in(prev, "_:/@.-$"))) &&
                   (!next || !(utf8::is_alphanumeric(*next) || in(next, ":/@.")));
    std::string_view password = *m.group(text, 2);
    bool upper = false, lower = false, digit = false;
    for (char c : password) {
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      digit |= c >= '0' && c <= '9';
    }
    if (!(bounded && upper && lower && digit)) continue;
    // Copying up to the password keeps the user name and colon: `deploy:Xy7kQ2mPz` becomes
    // `deploy:******`.
    std::size_t pw_start = m.groups[2]->first;
    out.append(text.substr(last, pw_start - last));
    out += kSecretMask;
    last = m.end();
  }
  if (last == 0) return std::string(text);
  out.append(text.substr(last));
  return out;
}

// Which steps can match at all, from plain substring tests that cost far less than the
// patterns. Each test is implied by its pattern, so a step it skips could not have matched.
struct Mentions {
  bool url = false, authorization = false, cookie = false, user_option = false, keyword = false;

  explicit Mentions(std::string_view text) {
    url = text.find("://") != std::string_view::npos;
    // `--user` and `--proxy-user` also contain `-u`, so one test covers all three spellings; that
    // pattern is case-sensitive, so the text is searched unlowered.
    user_option = text.find("-u") != std::string_view::npos;
    // Caseless patterns also match the Kelvin sign for k and the long s for s.
    if (text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos) {
      authorization = cookie = keyword = true;
      return;
    }
    std::string lower = ascii_lower(text);
    auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    authorization = has("authorization");
    cookie = has("cookie");
    // Every keyword of the option and assignment patterns holds one of these.
    keyword = has("pass") || has("pwd") || has("secret") || has("token") || has("key") || has("credential");
  }
};

}  // namespace

std::string redact_secrets(std::string_view input) {
  const bool mentions_mysql = mysql_tool_pattern().is_match(input);
  // Masks only ever replace text, so what a later step needs cannot appear on the way.
  const Mentions mentions(input);
  std::string text(input);
  if (mentions.url) {
    text = url_userinfo_pattern().replace_all(text, [](std::string_view s, const RegexMatch& m) {
      std::string out(*m.group(s, 1));
      out += ':';
      out += kSecretMask;
      out += '@';
      return out;
    });
  }
  if (mentions.authorization) text = redact_plain(authorization_pattern(), text);
  if (mentions.cookie) text = redact_plain(cookie_pattern(), text);
  if (mentions.user_option) text = redact_plain(user_option_pattern(), text);
  for (const auto& re : command_password_patterns()) text = redact_plain(re, text);
  // Without a keyword only the option and assignment passes are skipped; the two closing steps do
  // not depend on one and run on both paths.
  if (!mentions.keyword) {
    text = token_shape_pattern().replace_all(
        text, [](std::string_view, const RegexMatch&) { return std::string(kSecretMask); });
    return redact_user_password_pairs(text);
  }
  text = secret_option_pattern().replace_all(text, [&](std::string_view s, const RegexMatch& m) {
    std::string_view value = m.group(s, 3).value_or("");
    // A value starting with a dash is taken for the next option: in `--password --host db` nothing
    // is replaced.
    if (value.starts_with('-')) return std::string(*m.group(s, 0));
    std::string_view prefix = m.group(s, 1).value_or("");
    if (mentions_mysql && !prefix.empty()) {
      // mysql's --password takes its value only after "=": the next word is the database.
      auto last = utf8::previous(prefix, prefix.size());
      if (last && utf8::is_space(*last) && ascii_lower(m.group(s, 2).value_or("")) == "--password") {
        return std::string(*m.group(s, 0));
      }
    }
    return redact_capture(s, m, true, 3);
  });
  text = secret_assignment_pattern().replace_all(
      text, [](std::string_view s, const RegexMatch& m) { return redact_capture(s, m, true, 3); });
  text = token_shape_pattern().replace_all(text,
                                           [](std::string_view, const RegexMatch&) { return std::string(kSecretMask); });
  return redact_user_password_pairs(text);
}

// Repeats the length filter and sort that mask_filled_values applies to `known`, without sharing
// code; a change to one must be made in the other to keep both orders equal.
std::vector<std::string_view> masking_order(const std::vector<std::string>& values) {
  std::vector<std::string_view> order;
  for (const auto& value : values) {
    if (value.size() > kLongestUnmasked) order.emplace_back(value);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  return order;
}

std::string mask_filled_values(std::string_view text, const std::vector<std::string>& filled,
                               const std::vector<std::string>& known) {
  struct Masked {
    std::string_view value;
    std::string_view mask;
  };
  std::vector<Masked> order;
  for (const auto& value : filled) {
    // An empty value would be found again and again without moving the search on, so the loop
    // below would not end.
    if (!value.empty()) order.push_back({value, kFilledValueMask});
  }
  for (const auto& value : known) {
    if (value.size() > kLongestUnmasked) order.push_back({value, kSecretMask});
  }
  // Filled values were pushed first and the sort is stable, so a value present in both lists shows
  // as `***`. With `ab` filled and `abcd` known, `abcd ab` becomes `****** ***`; shortest first
  // would leave `cd` visible.
  std::stable_sort(order.begin(), order.end(),
                   [](const Masked& a, const Masked& b) { return a.value.size() > b.value.size(); });
  std::string out(text);
  for (const auto& [value, mask] : order) {
    std::size_t pos = out.find(value);
    if (pos == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t last = 0;
    while (pos != std::string::npos) {
      next.append(out, last, pos - last);
      next += mask;
      last = pos + value.size();
      pos = out.find(value, last);
    }
    next.append(out, last);
    out = std::move(next);
  }
  return out;
}

std::string mask_known_values(std::string_view text, const std::vector<std::string>& values) {
  return mask_filled_values(text, {}, values);
}

}  // namespace pelk
