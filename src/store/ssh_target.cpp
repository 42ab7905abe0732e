/*
 * Turns a typed target into a temporary Host that is handed to the caller. The text is first split
 * into user, host and port. A bare name must then be declared in the config text, after which the
 * options for the host are resolved and converted together with the typed user and port. The
 * lookup against the user's own config only gathers text and paths, then takes the same route.
 */
#include "store/ssh_target.h"

#include <algorithm>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/ip_literal.h"
#include "store/host_text.h"
#include "store/ssh_config_convert.h"
#include "store/ssh_config_env.h"
#include "store/ssh_config_file.h"
#include "store/ssh_config_reader.h"

namespace pelk {

SshTarget parse_ssh_target(std::string_view text) {
  std::string_view s = utf8::trim_space(text);
  while (s.starts_with("ssh://")) s.remove_prefix(6);
  while (s.ends_with('/')) s.remove_suffix(1);
  SshTarget target;
  // The last '@' separates the user, so "a@b@box" gives user "a@b" and host "box". A leading '@'
  // has no user before it and stays in the host.
  auto at = s.rfind('@');
  std::string_view rest = s;
  if (at != std::string_view::npos && at > 0) {
    target.user = std::string(s.substr(0, at));
    rest = s.substr(at + 1);
  }
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close != std::string_view::npos) {
      target.host = std::string(rest.substr(1, close - 1));
      auto after = rest.substr(close + 1);
      if (after.starts_with(':')) target.port = parse_port_number(after.substr(1));
      return target;
    }
  }
  auto colon = rest.find(':');
  // Only a single colon with text behind it can introduce a port: "::1" is kept whole as a host,
  // and so is "box:".
  if (colon == std::string_view::npos || colon + 1 == rest.size() ||
      rest.find(':', colon + 1) != std::string_view::npos) {
    target.host = std::string(rest);
    return target;
  }
  auto port = parse_port_number(rest.substr(colon + 1));
  if (!port) {
    target.host = std::string(rest);
    return target;
  }
  target.host = std::string(rest.substr(0, colon));
  target.port = port;
  return target;
}

Result<std::optional<Host>> parse_unsaved_host(std::string_view target_text, std::string_view config_text,
                                               const std::filesystem::path& include_base,
                                               const std::filesystem::path& config_file) {
  SshTarget target = parse_ssh_target(target_text);
  if (target.host.empty() || contains_unicode_white_space(target.host) || target.host.starts_with('-')) {
    return std::optional<Host>();
  }
  // With "db" alone a Host line must name it; "me@db" or "db:22" goes on without one.
  if (!target.user && !target.port && !is_ip_literal(target.host)) {
    auto names = list_concrete_host_names(config_text, include_base, config_file);
    if (!names) return std::unexpected(names.error());
    bool declared =
        std::any_of(names->begin(), names->end(), [&](const auto& n) { return ascii_iequals(n, target.host); });
    if (!declared) return std::optional<Host>();
  }
  auto resolved = resolve_ssh_host(config_text, include_base, target.host, target.user, config_file);
  if (!resolved) return std::unexpected(resolved.error());
  Host host = convert_ssh_config_host(target.host, *resolved, target.user, target.port, default_ssh_user());
  host.alias = std::string(target_text);
  host.unsaved = true;
  return std::optional<Host>(std::move(host));
}

Result<std::optional<Host>> find_unsaved_host(std::string_view target) {
  std::string text;
  std::filesystem::path file;
  // Without a config the text stays empty, so no bare name counts as declared, while targets with
  // a user, a port or an IP address still resolve.
  if (auto path = ssh_config_path()) {
    auto read = read_ssh_config_file(*path);
    if (!read) return std::unexpected(read.error());
    if (*read) {
      text = std::move(**read);
      file = *path;
    }
  }
  auto home = user_home_dir();
  std::filesystem::path base = home ? *home / ".ssh" : std::filesystem::path();
  return parse_unsaved_host(target, text, base, file);
}

}  // namespace pelk
