/*
 * Turns the names a user types into host records and defines how groups are spelled, matched and
 * sorted. A name is looked up among the saved aliases first, then handed to the unsaved lookup,
 * and ends in a not-found error with suggestions if both come up empty. The two store-based
 * functions take a snapshot of the saved hosts and pass it to the `_in` variants, which hold the
 * logic. Group matching and sorting compare bytes exactly, so they expect names already normalised
 * by parse_group_name.
 */
#include "store/host_selector.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "store/host_text.h"
#include "store/saved_hosts_cache.h"
#include "store/jump_cycle.h"
#include "store/ssh_target.h"

namespace pelk {
namespace {

constexpr std::string_view kFindHint =
    "run `pelk host list` to see saved hosts; `pelk host add` saves one; `user@host[:port]` or a ~/.ssh/config host "
    "name also works without saving (key/agent auth only)";
constexpr std::string_view kSelectorHint =
    "run `pelk host list` to see saved hosts; `user@host[:port]` or a ~/.ssh/config host name also works";

// "Web-01" and "web_01" both become "web01". Code points are returned so that one edit later means
// one character, not one byte.
std::u32string normalise_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (c != '-' && c != '_') kept += c;
  }
  return utf8_to_code_points(unicode_lower(kept));
}

// Counts the insertions, deletions and substitutions that turn one text into the other, keeping a
// single row of the table. Swapped letters cost two: "wbe" to "web" is 2. An empty text is as far
// away as the other is long.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saves the old value before it is overwritten; the next column needs it as its diagonal.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool contains(const std::u32string& hay, const std::u32string& needle) { return hay.find(needle) != std::u32string::npos; }

const Host* saved_alias(const std::vector<Host>& saved, std::string_view name) {
  auto it = std::find_if(saved.begin(), saved.end(), [&](const Host& h) { return h.alias == name; });
  return it == saved.end() ? nullptr : &*it;
}

// The first mention of an alias fixes its place, so "web,@all" lists web first and once.
void append_unique(std::vector<Host>& out, const Host& host) {
  if (std::none_of(out.begin(), out.end(), [&](const Host& h) { return h.alias == host.alias; })) {
    out.push_back(clone_host_record(host));
  }
}

// Keeps empty segments: "a//b" gives "a", "" and "b", which lets parse_group_name refuse it. The
// views point into `group`.
std::vector<std::string_view> split_segments(std::string_view group) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = group.find('/', start);
    out.push_back(group.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

Error host_not_found_message(std::string_view name, const std::vector<Host>& saved) {
  auto q = normalise_name(name);
  std::vector<std::pair<std::size_t, std::string>> suggestions;
  if (!q.empty()) {
    std::size_t n = q.size();
    // One edit is allowed per four characters, and at least one: a name of 3 allows 1, a name of 8
    // allows 2. So "wob" suggests web, but "wbe" at distance 2 does not.
    std::size_t limit = std::max<std::size_t>(1, n / 4);
    for (const auto& host : saved) {
      auto a = normalise_name(host.alias);
      std::size_t d = edit_distance(q, a);
      // Containment catches what the distance misses: "prod" is 5 edits from "prodweb01" yet is
      // suggested. The contained text needs 3 characters, or a one-letter name would match nearly
      // any alias holding it.
      bool near = (n >= 3 && contains(a, q)) || (n >= 3 && a.size() >= 3 && contains(q, a)) || d <= limit;
      if (near) suggestions.emplace_back(d, host.alias);
    }
  }
  // Pairs sort by distance first and by alias on a tie, so the cut to three keeps the nearest.
  std::stable_sort(suggestions.begin(), suggestions.end());
  if (suggestions.size() > 3) suggestions.resize(3);
  if (suggestions.empty()) return error_new(ErrorCode::NotFound, fmt::format("unknown host alias '{}'", name));
  std::string joined;
  for (const auto& [d, alias] : suggestions) {
    if (!joined.empty()) joined += ", ";
    joined += alias;
  }
  return error_new(ErrorCode::NotFound, fmt::format("unknown host alias '{}' (did you mean {}?)", name, joined));
}

Result<Host> find_host_in(const std::vector<Host>& saved, std::string_view name, const UnsavedHostLookup& unsaved) {
  if (const Host* host = saved_alias(saved, name)) return clone_host_record(*host);
  auto host = unsaved(name);
  // A failed lookup is passed on as it is; reporting it as an unknown alias would hide the real
  // cause.
  if (!host) return std::unexpected(host.error());
  if (*host) return std::move(**host);
  return fail(error_with_hint(host_not_found_message(name, saved), kFindHint));
}

Result<std::vector<Host>> resolve_host_selector_in(const std::vector<Host>& saved, std::string_view selector,
                                                   const UnsavedHostLookup& unsaved) {
  std::vector<Host> out;
  std::size_t start = 0;
  while (true) {
    auto comma = selector.find(',', start);
    auto item = utf8::trim_space(
        selector.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty items are skipped, so "web,,db," means web and db. A selector of nothing but commas
    // and spaces reaches the USAGE error at the end.
    if (!item.empty()) {
      if (item.front() == '@') {
        std::string_view name = item.substr(1);
        bool any = false;
        for (const auto& host : saved) {
          bool tagged = std::find(host.tags.begin(), host.tags.end(), name) != host.tags.end();
          if (name == "all" || group_matches(effective_group(host), name) || tagged) {
            append_unique(out, host);
            any = true;
          }
        }
        // Tested per item rather than on `out`, so a mistyped group fails even when earlier items
        // found hosts. With no saved hosts, "@all" fails here too.
        if (!any) {
          return fail(ErrorCode::NotFound, fmt::format("no hosts in group or with tag '{}'", name),
                      "run `pelk host list` to see groups and tags");
        }
      } else if (const Host* host = saved_alias(saved, item)) {
        append_unique(out, *host);
      } else {
        auto built = unsaved(item);
        if (!built) return std::unexpected(built.error());
        if (!*built) return fail(error_with_hint(host_not_found_message(item, saved), kSelectorHint));
        append_unique(out, **built);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return fail(ErrorCode::Usage, "empty host selector");
  return out;
}

Result<Host> find_host(const HostStore& store, std::string_view name) {
  auto saved = saved_hosts_snapshot(store);
  if (!saved) return std::unexpected(saved.error());
  return find_host_in(**saved, name, find_unsaved_host);
}

Result<std::vector<Host>> resolve_host_selector(const HostStore& store, std::string_view selector) {
  auto saved = saved_hosts_snapshot(store);
  if (!saved) return std::unexpected(saved.error());
  return resolve_host_selector_in(**saved, selector, find_unsaved_host);
}

Result<std::optional<std::string>> parse_group_name(std::string_view text) {
  std::string_view stripped = utf8::trim_space(text);
  while (stripped.starts_with('/')) stripped.remove_prefix(1);
  while (stripped.ends_with('/')) stripped.remove_suffix(1);
  // "", "/" and "Default" all mean the default group, which is returned as no value.
  if (stripped.empty() || ascii_iequals(stripped, "default")) return std::optional<std::string>{};
  auto invalid = [&] {
    return fail(ErrorCode::Usage,
                fmt::format("invalid group '{}': names of up to 32 characters without spaces, ',', '@' or '\\', "
                            "nested with '/' (e.g. aws/tokyo); not under default",
                            stripped));
  };
  // Each segment is trimmed and checked by itself, then joined again: "/aws/ tokyo/" becomes
  // "aws/tokyo". The limit of 32 counts code points, not bytes, and up to 8 levels are accepted.
  auto segments = split_segments(stripped);
  if (segments.size() > 8) return invalid();
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto segment = utf8::trim_space(segments[i]);
    auto points = utf8_to_code_points(segment);
    if (points.empty() || points.size() > 32) return invalid();
    for (char32_t c : points) {
      if (utf8::is_space(c) || is_control_char(c) || c == U',' || c == U'@' || c == U'\\') return invalid();
    }
    // The default group has no subgroups, a rule group_matches relies on. The word is refused as
    // the first segment alone, so "aws/default" passes.
    if (i == 0 && ascii_iequals(segment, "default")) return invalid();
    if (i) joined += '/';
    joined += segment;
  }
  return std::optional<std::string>{std::move(joined)};
}

Result<std::string> canonical_group_name(std::string_view text) {
  auto group = parse_group_name(text);
  if (!group) return std::unexpected(group.error());
  return group->value_or("default");
}

bool group_matches(std::string_view group, std::string_view name) {
  if (group == name) return true;
  if (name == "default") return false;
  // The slash must follow the name directly: "aws" covers "aws/tokyo" but not "aws-x". The size
  // test comes first and keeps the index in range.
  return group.size() > name.size() && group.starts_with(name) && group[name.size()] == '/';
}

std::strong_ordering compare_group_names(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (a == "default") return std::strong_ordering::less;
  if (b == "default") return std::strong_ordering::greater;
  // Comparing whole segments puts "aws/tokyo" before "aws-x", since "aws" sorts before "aws-x". A
  // list that is the start of another sorts first, which places the parent ahead.
  auto sa = split_segments(a), sb = split_segments(b);
  return std::lexicographical_compare_three_way(sa.begin(), sa.end(), sb.begin(), sb.end());
}

std::vector<std::string> distinct_group_names(const std::vector<Host>& hosts) {
  std::vector<std::string> groups;
  for (const auto& host : hosts) groups.push_back(effective_group(host));
  // Plain byte order would put aws-x between aws and aws/tokyo ('-' sorts before '/'), splitting a
  // parent from its subgroups, and would hide the hosts without a group among the others.
  std::sort(groups.begin(), groups.end(),
            [](const std::string& a, const std::string& b) { return compare_group_names(a, b) < 0; });
  // std::unique drops neighbouring repeats, so it depends on the sort above.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

std::vector<Host> order_hosts_by_group(std::vector<Host> hosts) {
  auto groups = distinct_group_names(hosts);
  // The groups come from these same hosts, so the search finds each one and its position serves as
  // the sort key. The stable sort then keeps the incoming order within a group.
  auto rank = [&](const Host& h) { return std::find(groups.begin(), groups.end(), effective_group(h)) - groups.begin(); };
  std::stable_sort(hosts.begin(), hosts.end(), [&](const Host& a, const Host& b) { return rank(a) < rank(b); });
  return hosts;
}

}  // namespace pelk
