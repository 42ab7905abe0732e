/*
 * Turns the settings resolved from an OpenSSH client configuration into Host records that keep
 * their problems with them. Import lists the concrete host names, resolves each one and passes the
 * result to the conversion, which fills address, port and user first because path tokens expand
 * from them. Settings that cannot be honoured become texts in config_errors or config_warnings, so
 * a bad value does not stop the import, while a failure to list or resolve hosts does. Texts are
 * forced to UTF-8 near the end, after the checks that need the original bytes and before the
 * messages are sorted.
 */
#include "store/ssh_config_convert.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/file_status.h"
#include "platform/service_port.h"
#include "store/host_text.h"
#include "store/host_validation.h"
#include "store/ssh_config_env.h"

namespace pelk {
namespace {

// Links to files count; folders and anything that cannot be queried do not.
bool names_existing_file(const std::string& path) {
  // A failed status query gives an empty result and counts as not existing, so an unreadable path
  // is treated like a missing one.
  auto st = file_status(path);
  return st && st->kind != FileKind::Missing && st->kind != FileKind::Directory;
}

bool is_none(std::string_view value) { return ascii_iequals(value, "none"); }

// A Port value as OpenSSH's client reads it: a decimal number, else a TCP service name.
std::optional<std::uint16_t> config_port(std::string_view text) {
  // Text that is not a number in range, such as 70000, also falls through to the service lookup.
  // Zero does come back as a number, so callers must refuse it themselves.
  if (auto number = parse_port_number(text)) return number;
  return tcp_service_port(std::string(text));
}

// The kind decides what classify reports: Converted is silent, RuntimeOption and SignatureChoice
// give a warning, NotImplemented gives an error.
struct Classification {
  std::string_view keyword;
  enum { Converted, RuntimeOption, SignatureChoice, NotImplemented } kind;
};

// Keywords are compared exactly, so they must be written in lower case here. A keyword marked
// Converted gets no message from classify, so it needs matching code in convert_ssh_config_host or
// its setting is dropped silently. The array size must follow the rows: a missing row would leave
// an entry with an empty keyword.
constexpr std::array<Classification, 32> kClassified{{
    {"hostname", Classification::Converted},
    {"port", Classification::Converted},
    {"user", Classification::Converted},
    {"identityfile", Classification::Converted},
    {"certificatefile", Classification::Converted},
    {"identitiesonly", Classification::Converted},
    {"proxyjump", Classification::Converted},
    {"proxycommand", Classification::Converted},
    {"compression", Classification::Converted},
    {"hostkeyalias", Classification::Converted},
    {"stricthostkeychecking", Classification::Converted},
    {"userknownhostsfile", Classification::Converted},
    {"kexalgorithms", Classification::Converted},
    {"ciphers", Classification::Converted},
    {"macs", Classification::Converted},
    {"hostkeyalgorithms", Classification::Converted},
    {"loglevel", Classification::RuntimeOption},
    {"batchmode", Classification::RuntimeOption},
    {"requesttty", Classification::RuntimeOption},
    {"controlpath", Classification::RuntimeOption},
    {"controlmaster", Classification::RuntimeOption},
    {"controlpersist", Classification::RuntimeOption},
    {"tcpkeepalive", Classification::RuntimeOption},
    {"connecttimeout", Classification::RuntimeOption},
    {"connectionattempts", Classification::RuntimeOption},
    {"serveraliveinterval", Classification::RuntimeOption},
    {"serveralivecountmax", Classification::RuntimeOption},
    {"pubkeyacceptedkeytypes", Classification::SignatureChoice},
    {"pubkeyacceptedalgorithms", Classification::SignatureChoice},
    {"revokedhostkeys", Classification::NotImplemented},
    {"knownhostscommand", Classification::NotImplemented},
    {"casignaturealgorithms", Classification::NotImplemented},
}};

constexpr std::array<std::string_view, 4> kAlgorithmKeywords{"kexalgorithms", "ciphers", "macs", "hostkeyalgorithms"};

std::string normalize_jump(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    std::string_view piece =
        utf8::trim_space(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    while (piece.starts_with("ssh://")) piece.remove_prefix(6);
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!out.empty()) out += ',';
      out += piece;
    }
    // The last piece has no comma after it, so the check comes after that piece has been appended.
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// False for a keyword that is not in the table as well as for one listed under another kind.
bool is_converted(std::string_view keyword) {
  return std::any_of(kClassified.begin(), kClassified.end(),
                     [&](const auto& r) { return r.keyword == keyword && r.kind == Classification::Converted; });
}

void repair(std::string& text) {
  if (!utf8::is_valid(text)) text = utf8::to_valid_lossy(text);
}
void repair(std::optional<std::string>& text) {
  if (text) repair(*text);
}
void repair(std::vector<std::string>& texts) {
  for (auto& text : texts) repair(text);
}

// Every text of the record as UTF-8: hosts.toml, JSON answers and messages hold nothing else. The
// values this touches were refused by name first.
void repair_texts(Host& host) {
  // The alias is not repaired here; import_ssh_config_hosts converts only names that are already
  // valid UTF-8.
  repair(host.host);
  repair(host.user);
  repair(host.key);
  repair(host.jump);
  repair(host.proxy_command);
  repair(host.identity_files);
  repair(host.certificate);
  repair(host.host_key_alias);
  repair(host.known_hosts_files);
  for (auto& [keyword, value] : host.algorithms) repair(value);
  repair(host.config_errors);
  repair(host.config_warnings);
}

// Appends to both message lists, so it must run after they have been given the resolver's own
// messages.
void classify(const ResolvedSshHost& resolved, Host& host) {
  for (const auto& [keyword, values] : resolved.options) {
    auto row = std::find_if(kClassified.begin(), kClassified.end(), [&](const auto& r) { return r.keyword == keyword; });
    if (row != kClassified.end()) {
      switch (row->kind) {
        case Classification::Converted: break;
        case Classification::RuntimeOption:
          host.config_warnings.push_back(keyword + ": use pelk config/command options; OpenSSH setting is not applied");
          break;
        case Classification::SignatureChoice:
          host.config_warnings.push_back(
              keyword + ": not applied; pelk picks the RSA signature the server advertises (server-sig-algs)");
          break;
        case Classification::NotImplemented: host.config_errors.push_back(keyword + ": not implemented"); break;
      }
    } else if (keyword == "canonicalizehostname") {
      // An explicit "no" asks for nothing and passes silently; any other value is an error. The
      // value list must not be empty, since its first element is read.
      if (!ascii_iequals(values.front(), "no")) host.config_errors.push_back(keyword + ": not implemented");
    } else {
      host.config_warnings.push_back(utf8::to_valid_lossy(keyword) + ": not implemented; OpenSSH setting is not applied");
    }
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    // A second sign, a space or any other character that is not a digit rejects the whole text.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value from overflowing however long the text is: 65535
    // passes, while 65536 stops at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Host convert_ssh_config_host(std::string_view name, const ResolvedSshHost& resolved,
                             const std::optional<std::string>& explicit_user,
                             const std::optional<std::uint16_t>& explicit_port, std::string_view default_user) {
  Host host;
  host.alias = std::string(name);
  host.host = resolved_host_address(resolved, name);
  auto port_value = resolved.first("port");
  // An explicit port wins. An unusable configured value falls back to 22 here, and the Port check
  // further down records the error.
  if (explicit_port) host.port = *explicit_port;
  else if (port_value) host.port = config_port(*port_value).value_or(22);
  auto user_value = resolved.first("user");
  host.user = explicit_user ? *explicit_user : user_value ? *user_value : std::string(default_user);

  // Captures host by reference and reads its address, port and user at each call, so those three
  // must be set before the first use and stay unchanged afterwards.
  auto expand = [&](const std::string& value) {
    return expand_home_path(expand_ssh_tokens(value, host.host, host.port, host.user, name));
  };
  // Each key once, however it is spelled (~/.ssh/k and %d/.ssh/k): one offered twice costs one
  // more refusal against the server's MaxAuthTries.
  std::vector<std::string> keys;
  for (const auto& value : resolved.values("identityfile")) {
    auto path = expand(value);
    if (names_existing_file(path) && std::find(keys.begin(), keys.end(), path) == keys.end()) keys.push_back(path);
  }
  // The first usable key becomes host.key and the rest keep their order: k1, k2, k1 gives key k1
  // and identity_files holding k2.
  if (!keys.empty()) {
    host.key = keys.front();
    host.identity_files.assign(keys.begin() + 1, keys.end());
  }
  // The first certificate that exists is used; the later count check still reports an error when
  // several are configured.
  for (const auto& value : resolved.values("certificatefile")) {
    auto path = expand(value);
    if (names_existing_file(path)) {
      host.certificate = path;
      break;
    }
  }
  auto identities_only = resolved.first("identitiesonly");
  // Without a "yes", a key found above sets this to false; with no key either, the field keeps its
  // initial value.
  if (identities_only && ascii_iequals(*identities_only, "yes")) host.identities_only = true;
  else if (host.key) host.identities_only = false;

  auto jump = resolved.first("proxyjump");
  // "none" in any letter case leaves the field unset, here and for the proxy command below.
  if (jump && !is_none(*jump)) host.jump = normalize_jump(*jump);
  auto proxy = resolved.first("proxycommand");
  if (proxy && !is_none(*proxy)) host.proxy_command = *proxy;
  host.host_key_alias = resolved.first("hostkeyalias");

  // Held back until later because config_errors and config_warnings are assigned as a whole below,
  // which would discard anything pushed now.
  std::optional<std::string> strict_warning, strict_error;
  if (auto strict = resolved.first("stricthostkeychecking")) {
    auto lower = ascii_lower(*strict);
    if (lower == "yes" || lower == "ask") host.host_key_policy = "strict";
    else if (lower == "accept-new" || lower == "no" || lower == "off") host.host_key_policy = "tofu";
    else strict_error = "StrictHostKeyChecking: invalid value";
    // "ask" ends up strict, "no" and "off" end up tofu, and all three warn because the meaning
    // changes. Each has set host_key_policy just above, so reading it here is valid.
    if (lower == "ask" || lower == "no" || lower == "off") {
      strict_warning = fmt::format("StrictHostKeyChecking {}: mapped to {}; pelk never bypasses changed keys", *strict,
                                   *host.host_key_policy);
    }
  }

  auto home = user_home_dir();
  bool known_hosts_disabled = false;
  for (const auto& value : resolved.values("userknownhostsfile")) {
    if (is_none(value) || value == "/dev/null") known_hosts_disabled = true;
    auto path = expand(value);
    if (is_none(path) || path == "/dev/null") continue;
    // The user's default known_hosts file is left out of the list. The comparison is on the path
    // text alone, so a link or another spelling of the same file is kept.
    if (home && std::filesystem::path(path) == *home / ".ssh" / "known_hosts") continue;
    host.known_hosts_files.push_back(path);
  }
  for (auto keyword : kAlgorithmKeywords) {
    if (auto value = resolved.first(keyword)) host.algorithms[std::string(keyword)] = *value;
  }
  if (auto compression = resolved.first("compression")) host.compression = ascii_iequals(*compression, "yes");

  // The resolver's warnings count as errors of the host, and its notes as warnings. These
  // assignments replace the lists, so every push must come after them.
  host.config_errors = resolved.warnings;
  host.config_warnings = resolved.notes;
  classify(resolved, host);
  if (port_value) {
    // Checked even when an explicit port replaced the value, and zero is refused although it
    // parses.
    auto port = config_port(*port_value);
    if (!port || *port == 0) host.config_errors.push_back("Port: expected 1..65535");
  }
  for (std::string_view keyword : {"identitiesonly", "compression"}) {
    auto value = resolved.first(keyword);
    if (value && !ascii_iequals(*value, "yes") && !ascii_iequals(*value, "no")) {
      host.config_errors.push_back(std::string(keyword) + ": expected yes or no");
    }
  }
  if (strict_warning) host.config_warnings.push_back(*strict_warning);
  if (strict_error) host.config_errors.push_back(*strict_error);
  for (std::string_view keyword : {"identityfile", "certificatefile"}) {
    for (const auto& value : resolved.values(keyword)) {
      auto path = expand(value);
      // Reports the files that the key and certificate loops passed over; expansion gives the same
      // paths because the host fields have not changed since.
      if (!names_existing_file(path)) {
        host.config_warnings.push_back(fmt::format("{}: configured file is unavailable, skipped: {}", keyword, path));
      }
    }
  }
  if (resolved.values("certificatefile").size() > 1) {
    host.config_errors.push_back("CertificateFile: multiple certificates are not implemented");
  }
  if (known_hosts_disabled) {
    host.config_warnings.push_back("UserKnownHostsFile none or /dev/null: pelk still verifies and persists its own host keys");
  }
  // OpenSSH takes bytes, but a record holds text: a value it uses that is not UTF-8 cannot be
  // carried over, so the host is refused naming the line rather than used with other bytes.
  for (const auto& value : resolved.undecodable) {
    // Undecodable values of other keywords are not carried into the record, so they do not refuse
    // the host.
    if (is_converted(value.keyword)) {
      host.config_errors.push_back(fmt::format("{}: not UTF-8 text ({})", value.keyword, value.place));
    }
  }
  // A value with control characters could never be exported or used safely: the host is
  // refused like any other setting that cannot be honoured.
  if (auto checked = check_host_field_values(host); !checked) host.config_errors.push_back(checked.error().message);
  // Runs after the field check so that its message is repaired too, and before sorting so that
  // errors made equal by the repair end up side by side.
  repair_texts(host);

  std::sort(host.config_errors.begin(), host.config_errors.end());
  // unique removes only neighbouring duplicates, so it relies on the sort. Warnings are sorted but
  // keep their duplicates.
  host.config_errors.erase(std::unique(host.config_errors.begin(), host.config_errors.end()), host.config_errors.end());
  std::sort(host.config_warnings.begin(), host.config_warnings.end());
  return host;
}

Result<std::vector<Host>> import_ssh_config_hosts(std::string_view text, const std::filesystem::path& include_base,
                                                  std::string_view default_user, const std::filesystem::path& file) {
  auto names = list_concrete_hosts(text, include_base, file);
  if (!names) return std::unexpected(names.error());
  std::vector<Host> hosts;
  for (const auto& [name, place] : *names) {
    if (!utf8::is_valid(name)) {
      // No alias can hold it, and leaving it out would drop its settings without a word.
      Host host;
      // The record carries a readable form of the name and an error, and skips both the alias
      // check and the conversion.
      host.alias = utf8::to_valid_lossy(name);
      host.host = host.alias;
      host.user = std::string(default_user);
      host.config_errors = {fmt::format("host: name not UTF-8 text ({})", place)};
      host.tags = {"imported"};
      hosts.push_back(std::move(host));
      continue;
    }
    // A valid UTF-8 name that cannot be an alias is left out without any message.
    if (!check_alias(name)) continue;
    auto resolved = resolve_ssh_host(text, include_base, name, std::nullopt, file);
    // One host that cannot be resolved fails the whole import, and the hosts converted so far are
    // discarded.
    if (!resolved) return std::unexpected(resolved.error());
    Host host = convert_ssh_config_host(name, *resolved, std::nullopt, std::nullopt, default_user);
    host.tags = {"imported"};
    hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace pelk
