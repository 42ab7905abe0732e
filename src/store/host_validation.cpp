/*
 * Checks the fields of a host before it is saved and turns expiry and age texts into stored forms.
 * Refusals are USAGE errors, and the field checks quote the value through an escaping helper so
 * that the message stays on one line. Expiry texts are tried as an exact time, then a date, then a
 * duration, and come out as an RFC 3339 time. Field checks stop at the first bad value.
 */
#include "store/host_validation.h"

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "core/time.h"
#include "store/expiry_calendar.h"
#include "store/host_text.h"

namespace pelk {
namespace {

// Shows a refused value on one line: control characters as escapes.
std::string visible(std::string_view text) {
  std::string out;
  // Works on bytes: a tab becomes \x09. The unsigned cast matters, since bytes of UTF-8 letters
  // could otherwise be negative and pass as below 0x20.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
  return out;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r\v\f") != std::string_view::npos; }

Result<void> refuse_control(std::string_view field, std::string_view value) {
  if (!contains_control_char(value)) return {};
  return fail(ErrorCode::Usage, fmt::format("invalid {} '{}': control characters are not allowed", field, visible(value)));
}

// Looser than refuse_control: a tab is accepted, as paths and commands may contain one.
Result<void> refuse_line_break(std::string_view field, std::string_view value) {
  if (!has_line_break(value)) return {};
  return fail(ErrorCode::Usage, fmt::format("invalid {} '{}': line breaks are not allowed", field, visible(value)));
}

// "YYYY-MM-DD", the whole text.
bool read_date(std::string_view s, int& y, unsigned& m, unsigned& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int mm, dd;
  if (!num(0, 4, y) || !num(5, 2, mm) || !num(8, 2, dd)) return false;
  if (mm < 1 || mm > 12 || dd < 1) return false;
  // Finds the length of the month from the first day of the next one, with December rolling into
  // January. 2026-02-29 has the same day count as 2026-03-01 and is refused, while 2028-02-29 lies
  // before 2028-03-01 and passes.
  std::int64_t next = mm == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, static_cast<unsigned>(mm + 1), 1);
  if (days_from_civil(y, static_cast<unsigned>(mm), static_cast<unsigned>(dd)) >= next) return false;
  m = static_cast<unsigned>(mm);
  d = static_cast<unsigned>(dd);
  return true;
}

}  // namespace

Result<void> check_alias(std::string_view alias) {
  // The size limit is in bytes, which equals characters here because the loop admits ASCII alone.
  // A leading '-' is refused, as are names such as "." and "..", while "a.b" passes.
  bool ok = !alias.empty() && alias.size() <= 64 && alias.front() != '-';
  bool only_dots = true;
  for (char c : alias) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
    ok &= allowed;
    only_dots &= c == '.';
  }
  if (ok && !only_dots) return {};
  return fail(ErrorCode::Usage, fmt::format("invalid alias '{}': {}", alias, kNameRuleText));
}

Result<std::string> parse_expires(std::string_view text, std::chrono::system_clock::time_point now) {
  auto trimmed = utf8::trim_space(text);
  auto invalid = [&] {
    return fail(ErrorCode::Usage,
                fmt::format("invalid --expires '{}': use a duration (4h, 7d), a date (2026-10-10) or an RFC 3339 time",
                            trimmed));
  };
  // Keeps the offset the user wrote and drops any fraction of a second.
  if (auto instant = parse_rfc3339_parts(trimmed)) return format_rfc3339_at_offset(instant->secs, instant->offset_secs);
  int y;
  unsigned m, d;
  if (read_date(trimmed, y, m, d)) {
    // A bare date expires at the start of that day in local time, not at its end.
    auto midnight = local_midnight(y, m, d);
    if (!midnight) return invalid();
    auto text_form = format_rfc3339_local_secs(*midnight);
    if (!text_form) return invalid();
    return *text_form;
  }
  std::optional<LongDuration> span;
  // "0" is handled apart from the duration parser and sets the expiry to the current second.
  if (trimmed == "0") span = LongDuration{};
  else if (auto parsed = parse_long_duration(trimmed)) span = *parsed;
  constexpr std::uint64_t kMaxSecs = 9'223'372'036'854'775ULL;  // the largest i64 count of ms
  // The cap also makes the cast to a signed 64-bit value and the sum below safe from overflow.
  if (!span || span->secs > kMaxSecs || (span->secs == kMaxSecs && span->nanos > 807'000'000)) return invalid();
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_secs = now_ns / 1'000'000'000;
  std::int64_t now_frac = now_ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1.5 s the
  // parts are -1 and -0.5 s, corrected to -2 and +0.5 s.
  if (now_frac < 0) {
    now_frac += 1'000'000'000;
    --now_secs;
  }
  // Carries the fractions before dropping them: 10.6 s plus 0.5 s gives 10 + 0 + 1 = 11.
  std::int64_t end = now_secs + static_cast<std::int64_t>(span->secs) + (now_frac + span->nanos) / 1'000'000'000;
  auto text_form = format_rfc3339_local_secs(end);
  if (!text_form) return invalid();
  return *text_form;
}

// An age of "0" is valid and makes host_status_note report a host whose last success is at all
// before `now`.
Result<LongDuration> parse_age_duration(std::string_view text) {
  auto trimmed = utf8::trim_space(text);
  if (trimmed == "0") return LongDuration{};
  if (auto span = parse_long_duration(trimmed)) return *span;
  return fail(ErrorCode::Usage, fmt::format("invalid duration '{}': use e.g. 4h, 7d, 30d", text));
}

// Alias, host, user, jump and algorithm options refuse all control characters; key and file paths,
// the proxy command and the host key alias refuse line breaks alone.
Result<void> check_host_field_values(const Host& host) {
  Result<void> r;
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"alias", host.alias},
                              {"host", host.host},
                              {"user", host.user}}) {
    if (!(r = refuse_control(field, value))) return r;
  }
  if (host.jump && !(r = refuse_control("jump", *host.jump))) return r;
  for (const auto& [key, value] : host.algorithms) {
    // The key is checked first because the next line uses it unescaped as the field name in its
    // message.
    if (!(r = refuse_control("algorithm option", key))) return r;
    if (!(r = refuse_control(key, value))) return r;
  }
  for (auto [field, value] : {std::pair<std::string_view, const std::optional<std::string>*>{"key", &host.key},
                              {"certificate", &host.certificate},
                              {"proxy_command", &host.proxy_command},
                              {"host_key_alias", &host.host_key_alias}}) {
    // The table holds pointers to the optional fields, so unset ones are skipped and none is
    // copied.
    if (*value && !(r = refuse_line_break(field, **value))) return r;
  }
  // A blank command would only fail at connect time, with a hint about host and port.
  if (host.proxy_command && utf8::trim_space(*host.proxy_command).empty()) {
    return fail(ErrorCode::Usage, fmt::format("invalid proxy_command '{}': the command is blank (leave the option out "
                                              "to connect directly)",
                                              visible(*host.proxy_command)));
  }
  for (const auto& path : host.identity_files) {
    if (!(r = refuse_line_break("identity file", path))) return r;
  }
  for (const auto& path : host.known_hosts_files) {
    if (!(r = refuse_line_break("known_hosts file", path))) return r;
  }
  return {};
}

}  // namespace pelk
