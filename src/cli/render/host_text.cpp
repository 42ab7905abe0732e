/*
 * Turns host records, import results and host-key answers into text and returns it as strings. The
 * list goes through host_list_text, which sizes the alias column and then calls render_host_detail
 * per row with one shared HostListRender; that state remembers the last group heading, so rows
 * must be built in output order. The detail view and the list share the auth label, the expiry
 * wording and the fact cleaning, so the two agree on them. Import texts share one entry renderer.
 */
#include "cli/render/host_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/commands/shared_args.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "platform/path_style.h"
#include "store/secret_store.h"

namespace pelk::cli {
namespace {

// A fact is a server's text, and hosts.toml may hold one kept before facts were cleaned (or edited
// by hand): it is shown on its row with no escape or control of its own.
std::string fact_text(const std::optional<std::string>& text) {
  // A missing fact becomes an empty string, so callers can format it into a line or test it for
  // emptiness without looking at the optional again.
  return text ? escape_controls(clean_terminal_text(*text)) : std::string();
}

// The system's pretty name, else its short name.
std::string fact_os(const Facts& facts) { return fact_text(facts.os_pretty ? facts.os_pretty : facts.os); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The last name of a local path, "." parts skipped; empty when it ends in ".." or has no name at
// all. '/' separates names everywhere; on Windows '\' does too, and a key path saved there is
// mostly spelled with it ("C:\Users\a\.ssh\id_ed25519").
std::string final_name(std::string_view path) {
  // The array ends in a zero byte because find_first_of takes it as a C string. Where
  // kLocalSeparator is also '/', the repeated character changes nothing.
  static constexpr char kSeparators[] = {'/', kLocalSeparator, '\0'};
  std::string_view last;
  std::size_t pos = 0;
  // The bound is <= so that the piece after the last separator is looked at too; with pos at the
  // size, substr yields an empty part, and the next step moves pos past the end and stops the
  // loop.
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // Empty parts come from doubled or trailing separators and must not replace a name already
    // found: "keys/id/" and "keys//id/." both give "id".
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  // A path such as "keys/.." names a directory that its text does not tell, so no name is better
  // than a misleading one.
  if (last == "..") return {};
  return std::string(last);
}

// The first `n` bytes, or the whole text when it is not longer or the cut would split a character.
std::string_view leading_bytes(std::string_view text, std::size_t n) {
  // When byte n lies inside a multi-byte character the text stays whole, since half a character
  // would be invalid UTF-8. The result is a view into `text` and must not outlive it.
  if (text.size() <= n || utf8::floor_boundary(text, n) != n) return text;
  return text.substr(0, n);
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, which gives one per
// character: "né" is three bytes and counts as 2. Padding by bytes would push columns out of line
// for such aliases.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Both the list and the detail view take their word from here, so they cannot disagree about
// whether the same host has expired at the same `now`.
std::string_view expiry_word(const Host& host, SystemTime now) { return host_is_expired(host, now) ? "EXPIRED" : "expires"; }

// The suffix goes before the line feed of the first line, which lets import_result_text mark an
// entry as skipped while render_import_entries passes an empty one.
std::string render_import_entry(const Host& entry, std::string_view suffix) {
  std::string out = fmt::format("{}: {}@{}:{}{}\n", entry.alias, entry.user, entry.host, entry.port, suffix);
  for (const auto& [name, value] : entry.algorithms) out += fmt::format("  {}={}\n", name, value);
  for (const auto& error : entry.config_errors) out += fmt::format("  error: {}\n", error);
  for (const auto& warning : entry.config_warnings) out += fmt::format("  warning: {}\n", warning);
  return out;
}

}  // namespace

std::string auth_mode_label(const Host& host, const std::vector<std::string>& secret_names) {
  std::vector<std::string> parts;
  // A managed key takes precedence: when both key_name and key are set, the label names the
  // managed key and leaves the file out. For a key file the last path name is shown, which keeps
  // the column short.
  if (host.key_name) parts.push_back("key:" + *host.key_name);
  else if (host.key) parts.push_back("keyfile:" + final_name(*host.key));
  // Secrets are looked up by the name derived from the alias, so the label tells that a password
  // is stored without reading it. A host with managed key "work" and both secrets gives
  // "key:work+password+sudo".
  if (contains(secret_names, host_password_secret_name(host.alias))) parts.emplace_back("password");
  if (contains(secret_names, host_sudo_secret_name(host.alias))) parts.emplace_back("sudo");
  if (parts.empty()) return "agent/default-keys";
  return join(parts, "+");
}

bool host_is_expired(const Host& host, SystemTime now) {
  if (!host.expires) return false;
  auto parts = parse_rfc3339_parts(*host.expires);
  if (!parts) return false;
  // Compared as whole seconds and nanoseconds: an expiry may lie beyond what a time point holds.
  auto since = now.time_since_epoch();
  // Floor rounds towards the past, so the remainder in nanoseconds is never negative, even before
  // 1970: -0.25 s becomes second -1 plus 750000000 ns. A plain duration_cast would round towards
  // zero and break the comparison with the parsed parts.
  auto now_secs = std::chrono::floor<std::chrono::seconds>(since);
  std::int64_t secs = now_secs.count();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - now_secs).count();
  // Nanoseconds decide just when the seconds are equal. An expiry equal to `now` counts as
  // expired, hence the <= below.
  if (parts->secs != secs) return parts->secs < secs;
  return parts->nanos <= nanos;
}

std::string render_import_entries(const std::vector<Host>& entries) {
  std::string out;
  for (const auto& entry : entries) out += render_import_entry(entry, "");
  return out;
}

// The line feed comes first because callers append this to an unfinished line and close it
// themselves; with no note the line simply ends.
std::string optional_line_suffix(const HostTestResult& result) {
  if (!result.host_key) return {};
  return "\n" + *result.host_key;
}

// Reads listed, secret_names and all_hosts through pointers without a null check, so they must be
// set before the first call. It also changes `render`: the group of the last heading is kept there
// for the next row.
std::string render_host_detail(HostListRender& render, const Host& host) {
  std::string out;
  const std::string& group = effective_group(host);
  // A heading appears when the group differs from the previous row's, so the hosts of a group must
  // stand next to each other in the list to get one heading.
  if (render.show_groups && group != render.current_group) {
    render.current_group = group;
    // The number in the heading counts the group's hosts among those listed, not among all saved
    // ones, so a filtered list shows the filtered count.
    auto in_group = std::count_if(render.listed->begin(), render.listed->end(),
                                  [&](const Host& h) { return effective_group(h) == group; });
    out += fmt::format("[{}] {}\n", group, in_group);
  }
  out += host.alias;
  // Pads by characters up to alias_width; a longer alias is not cut, and the two blanks that
  // follow still separate it from the address.
  for (std::size_t n = char_count(host.alias); n < render.alias_width; ++n) out += ' ';
  out += fmt::format("  {}@{}:{}  auth={}", host.user, host.host, host.port,
                     auth_mode_label(host, *render.secret_names));
  if (host.jump) out += fmt::format("  via={}", *host.jump);
  if (!host.tags.empty()) out += fmt::format("  tags={}", join(host.tags, ","));
  if (host.facts) {
    const Facts& facts = *host.facts;
    if (facts.os_pretty || facts.os) out += fmt::format("  os={}", fact_os(facts));
    // Ten bytes keep the date of an RFC 3339 text. The view points into the temporary string from
    // fact_text, which lives until the end of this statement; storing the view in a variable would
    // leave it dangling.
    if (facts.last_ok) out += fmt::format("  last_ok={}", leading_bytes(fact_text(facts.last_ok), 10));
  }
  if (host.expires) {
    // Sixteen bytes keep the time to the minute, and the 'T' becomes '_': "2030-01-02T03:04:05Z"
    // is shown as "2030-01-02_03:04". The column therefore contains no blank.
    out += fmt::format("  {}={}", expiry_word(host, render.now),
                       replace_all(std::string(leading_bytes(*host.expires, 16)), 'T', '_'));
  }
  // Compared against all saved hosts rather than the listed ones, so a filter does not hide that
  // another alias leads to the same place.
  auto same = aliases_same_as(host, *render.all_hosts);
  if (!same.empty()) out += fmt::format("  same_as={}", join(same, ","));
  if (host.note && !host.note->empty()) {
    // The note goes on a second line, indented by the alias column. Its line feeds become blanks,
    // so a note of several lines still takes one.
    out += '\n';
    out.append(render.alias_width, ' ');
    out += "  # " + replace_all(*host.note, '\n', ' ');
  }
  out += '\n';
  return out;
}

std::string host_list_text(std::size_t total, const std::vector<Host>& listed, std::size_t group_count,
                           const std::vector<std::string>& secret_names, const std::vector<Host>& all_hosts,
                           SystemTime now) {
  // Two different empty cases: nothing saved at all leads to advice on adding a host, while a
  // filter that matched nothing reports how many hosts there are.
  if (total == 0) return "no hosts; add one with `pelk host add <alias> --host <addr> --user <user> [--note ...]`\n";
  if (listed.empty()) return fmt::format("no host matches (of {}); run `pelk host list` without filters\n", total);
  // Headings depend on the groups among all saved hosts, so they can appear even when the filter
  // leaves hosts of a single group.
  HostListRender render{.show_groups = group_count >= 2,
                        .listed = &listed,
                        .secret_names = &secret_names,
                        .all_hosts = &all_hosts,
                        .now = now};
  // The width must be final before the first row is built, or earlier rows would be padded less
  // than later ones. It starts from the struct's default of 8, the minimum.
  for (const auto& host : listed) render.alias_width = std::max(render.alias_width, host.alias.size());
  std::string out;
  for (const auto& host : listed) out += render_host_detail(render, host);
  return out;
}

// Unlike the list row, this shows values in full: the whole key path, the whole expiry and the
// note with its own line breaks. Optional settings that are not set get no line.
std::string host_details_text(const Host& host, const std::vector<std::string>& secret_names, SystemTime now) {
  std::string out = fmt::format("{}  {}@{}:{}\n", host.alias, host.user, host.host, host.port);
  out += fmt::format("auth: {}\n", auth_mode_label(host, secret_names));
  if (host.key) out += fmt::format("key file: {}\n", *host.key);
  if (host.key_name) out += fmt::format("managed key: {}\n", *host.key_name);
  if (host.jump) out += fmt::format("jump: {}\n", *host.jump);
  if (host.proxy_command) out += fmt::format("proxy command: {}\n", *host.proxy_command);
  if (!host.identity_files.empty()) out += fmt::format("more keys: {}\n", join(host.identity_files, ", "));
  if (host.certificate) out += fmt::format("certificate: {}\n", *host.certificate);
  if (host.host_key_policy) out += fmt::format("host key policy: {}\n", *host.host_key_policy);
  if (host.host_key_alias) out += fmt::format("host key alias: {}\n", *host.host_key_alias);
  if (host.legacy_algos) out += "legacy algorithms: allowed\n";
  // The setting has three states: unset prints nothing, while an explicit no is shown as such.
  if (host.compression) out += fmt::format("compression: {}\n", *host.compression ? "yes" : "no");
  if (host.unsaved) out += "not saved: resolved from the name / ~/.ssh/config\n";
  if (!host.tags.empty()) out += fmt::format("tags: {}\n", join(host.tags, ", "));
  // An unsaved host was resolved on the fly and has no place in the saved list, so no group is
  // claimed for it.
  if (!host.unsaved) out += fmt::format("group: {}\n", effective_group(host));
  if (host.note) out += fmt::format("note: {}\n", *host.note);
  if (host.expires) out += fmt::format("{}: {}\n", expiry_word(host, now), *host.expires);
  if (host.facts) {
    const Facts& facts = *host.facts;
    // Missing facts leave their places empty, so the labels host= and last_ok= stand on the line
    // whatever is known.
    out += fmt::format("facts: {} {} {} host={} last_ok={}\n", fact_os(facts), fact_text(facts.kernel),
                       fact_text(facts.arch), fact_text(facts.hostname), fact_text(facts.last_ok));
    if (facts.last_addr) out += fmt::format("last ok at: {}\n", fact_text(facts.last_addr));
  }
  return out;
}

std::string import_rejected_text(const std::vector<Host>& entries) {
  return "configuration rejected; no hosts imported\n" + render_import_entries(entries);
}

// With dry_run only the verb changes: two aliases give "would add 2 host(s) from SOURCE: web, db".
// The caller decides what was added and skipped; this function just reports it.
std::string import_result_text(bool dry_run, const std::vector<std::string>& added, std::string_view source,
                               const std::vector<std::string>& skipped, const std::vector<Host>& entries) {
  std::string out = fmt::format("{}{} host(s) from {}", dry_run ? "would add " : "added ", added.size(), source);
  if (!added.empty()) out += ": " + join(added, ", ");
  out += '\n';
  if (!skipped.empty()) out += fmt::format("skipped: {}\n", join(skipped, ", "));
  // Every entry of the file is listed with its settings; the ones not added say so.
  for (const auto& entry : entries) {
    // Matched by alias, the same text the caller put into `added`.
    const bool was_added = std::find(added.begin(), added.end(), entry.alias) != added.end();
    out += render_import_entry(entry, was_added ? "" : " (skipped)");
  }
  return out;
}

// Removing a secret that was not there is reported as a plain answer, not as an error.
std::string secret_removed_text(bool removed, std::string_view label, std::string_view alias) {
  return fmt::format("{} for {} {}\n", label, alias, removed ? "removed" : "was not stored");
}

std::string key_trusted_text(std::string_view alias, std::string_view algorithm, std::string_view fingerprint) {
  return fmt::format("{}: {} key {} is already trusted\n", alias, algorithm, fingerprint);
}

std::string key_not_trusted_text(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                                 std::string_view status) {
  // The placeholders are filled in order, so alias and fingerprint are passed a second time for
  // the command in the hint. A change to the text must keep the arguments in step.
  return fmt::format(
      "{} presents {} key {} ({}); NOT trusted.\n"
      "hint: after the user verified it with the server's owner: `pelk host trust {} --fingerprint {}` (the user "
      "confirms in a dialog)\n",
      alias, algorithm, fingerprint, status, alias, fingerprint);
}

std::string host_tested_text(std::string_view alias, const HostTestResult& result) {
  std::string os = fact_os(result.facts);
  // No blank at the end of the line when nothing was learned about the system.
  return fmt::format("{}: ok ({}; connect {}ms){}{}\n", alias, result.auth, result.connect_ms,
                     os.empty() ? "" : " " + os, optional_line_suffix(result));
}

// Ends without a line feed so that the answer is typed on the same line, after the prompt.
std::string trust_terminal_question(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                                    std::string_view status) {
  return fmt::format("{} presents {} key {} ({}).\nVerified with the server's owner? Trust it [y/N]: ", alias,
                     algorithm, fingerprint, status);
}

std::string trust_dialog_question(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                                  std::string_view status) {
  return fmt::format(
      "Trust the SSH host key of '{}'?\n\n{} {}\nstatus: {}\n\nYes only if the server's owner confirmed this "
      "fingerprint. An unexpected change can mean a man-in-the-middle attack.",
      alias, algorithm, fingerprint, status);
}

std::string key_recorded_text(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                              std::string_view was_status) {
  return fmt::format("{}: trusted {} host key {} (was: {})\n", alias, algorithm, fingerprint, was_status);
}

std::string host_added_tested_text(std::string_view alias, const HostTestResult& result) {
  return fmt::format("added host {} and connected ({}; {}ms){}\n", alias, result.auth, result.connect_ms,
                     optional_line_suffix(result));
}

}  // namespace pelk::cli
