// `host export`: saved hosts, with the jump hosts they need, as OpenSSH client configuration, so
// a plain `ssh` reaches them too. Passwords stay in pelk; the text only says one is stored.
#include <algorithm>

#include <fmt/format.h>

#include "cli/commands/host_arms.h"
#include "cli/commands/host_config.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/text/utf8.h"
#include "engine/ssh/managed_keys.h"
#include "platform/path_text.h"
#include "store/host_selector.h"
#include "store/jump_cycle.h"
#include "store/ssh_config_quote.h"

namespace pelk::cli {
namespace {

struct Directive {
  std::string_view name;
  std::string_view value;
};

// What `legacy_algos` turns on, as OpenSSH additions to its defaults.
constexpr Directive kLegacyAlgorithms[] = {
    {"kexalgorithms", "+diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1"},
    {"ciphers", "+aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc"},
    {"macs", "+hmac-sha1-etm@openssh.com,hmac-sha1"},
    {"hostkeyalgorithms", "+ssh-rsa"},
    {"pubkeyacceptedalgorithms", "+ssh-rsa"},
};

bool has_alias(const std::vector<Host>& hosts, std::string_view alias) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.alias == alias; });
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// A value both readers expand '%' tokens in (HostName, the file paths) with each '%' as "%%", so
// that it reads back as it was and not with a token put in.
std::string literal_percent(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// "  Name value" with the value quoted as one word, or a comment when no line can hold it.
std::string directive_line(std::string_view name, std::string_view value) {
  if (!fits_ssh_config_line(value)) {
    return fmt::format("  # {} left out: its value holds a line break or control character\n", name);
  }
  return fmt::format("  {} {}\n", name, quote_ssh_config_value(value));
}

void append_host_block(std::string& out, const Host& host, const DataDir& data_dir,
                       const std::vector<std::string>& secret_names) {
  out += '\n';
  if (host.note && !utf8::trim_space(*host.note).empty()) out += fmt::format("# {}\n", one_line(*host.note));
  if (std::find(secret_names.begin(), secret_names.end(), host_password_secret_name(host.alias)) !=
      secret_names.end()) {
    out += "# login password is stored in pelk only (not exported)\n";
  }
  // A host name or user with a blank would otherwise read back as two values.
  out += fmt::format("Host {}\n", host.alias);
  out += directive_line("HostName", literal_percent(host.host));
  out += directive_line("User", host.user);
  if (host.port != 22) out += fmt::format("  Port {}\n", host.port);
  // pelk's own key is named too: OpenSSH asks for its passphrase (or, in batch mode, passes it by),
  // and the comment says where that passphrase is kept.
  bool any_identity = false;
  auto identity_line = [&](std::string_view path) {
    out += directive_line("IdentityFile", literal_percent(path));
    any_identity = true;
  };
  if (host.key) identity_line(*host.key);
  if (host.key_name) {
    out += fmt::format("# key '{}' is encrypted with a passphrase kept in pelk's secret store\n", one_line(*host.key_name));
    auto path = key_file_path(data_dir, *host.key_name);
    identity_line(path ? path_utf8(*path) : *host.key_name);
  }
  for (const auto& identity : host.identity_files) identity_line(identity);
  if (any_identity && host.identities_only.value_or(false)) out += "  IdentitiesOnly yes\n";
  if (host.certificate) out += directive_line("CertificateFile", literal_percent(*host.certificate));
  if (host.jump) {
    // One value without blanks: OpenSSH takes the words after the first as garbage.
    std::string hops;
    for (const auto& hop : split_jump_list(*host.jump)) hops += (hops.empty() ? "" : ",") + hop;
    out += directive_line("ProxyJump", hops);
  }
  if (host.proxy_command) {
    // The command goes to a shell as written, so it is not quoted as one word; OpenSSH still
    // splits the line first and refuses the whole file over a quote left open.
    if (!fits_ssh_config_line(*host.proxy_command) || !openssh_quotes_close(*host.proxy_command)) {
      out += "  # ProxyCommand left out: OpenSSH cannot read it on one line (a line break or a quote left open)\n";
    } else {
      out += fmt::format("  ProxyCommand {}\n", *host.proxy_command);
    }
  }
  if (host.host_key_alias) out += directive_line("HostKeyAlias", *host.host_key_alias);
  if (host.host_key_policy == "tofu") out += "  StrictHostKeyChecking accept-new\n";
  else if (host.host_key_policy == "strict") out += "  StrictHostKeyChecking yes\n";
  if (!host.known_hosts_files.empty()) {
    out += "  UserKnownHostsFile ~/.ssh/known_hosts";
    for (const auto& file : host.known_hosts_files) {
      if (fits_ssh_config_line(file)) out += " " + quote_ssh_config_value(literal_percent(file));
    }
    out += '\n';
  }
  if (host.compression) out += fmt::format("  Compression {}\n", *host.compression ? "yes" : "no");
  if (host.legacy_algos) {
    for (const auto& [name, value] : kLegacyAlgorithms) {
      if (!host.algorithms.contains(std::string(name))) out += fmt::format("  {} {}\n", name, value);
    }
  }
  for (const auto& [name, value] : host.algorithms) out += directive_line(name, value);
}

}  // namespace

std::vector<Host> hosts_with_jump_hosts(std::vector<Host> selection, const std::vector<Host>& saved) {
  std::erase_if(selection, [](const Host& h) { return h.unsaved; });
  for (std::size_t i = 0; i < selection.size(); ++i) {
    if (!selection[i].jump) continue;
    for (const auto& hop : split_jump_list(*selection[i].jump)) {
      if (has_alias(selection, hop)) continue;
      auto found = std::find_if(saved.begin(), saved.end(), [&](const Host& h) { return h.alias == hop; });
      if (found != saved.end()) selection.push_back(*found);
    }
  }
  return selection;
}

std::string render_ssh_config_export(const std::vector<Host>& hosts, const DataDir& data_dir,
                                     const std::vector<std::string>& secret_names) {
  std::string out = "# Generated by `pelk host export`.\n";
  for (const auto& host : hosts) append_host_block(out, host, data_dir, secret_names);
  return out;
}

Result<int> cmd_host_export(const HostCmd::Export& args, const HostStores& stores, const HostCommandContext& ctx) {
  auto saved = list_saved_hosts(stores.hosts);
  if (!saved) return std::unexpected(saved.error());
  std::vector<Host> selection = *saved;
  if (args.selector) {
    auto selected = resolve_host_selector(stores.hosts, *args.selector);
    if (!selected) return std::unexpected(selected.error());
    selection = std::move(*selected);
  }
  auto hosts = hosts_with_jump_hosts(std::move(selection), *saved);
  std::string text = render_ssh_config_export(hosts, ctx.data_dir, secret_names_or_empty(stores.secrets));
  if (ctx.json) {
    JsonValue value = JsonValue::object();
    value["hosts"] = hosts.size();
    value["ssh_config"] = text;
    print_json_line(ctx, json_to_compact_text(value));
  } else if (ctx.write_stdout) {
    ctx.write_stdout(text);
  }
  return 0;
}

}  // namespace pelk::cli
