#include "engine/ssh/auth_identities.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/text/regex.h"
#include "core/text/utf8.h"
#include "engine/ssh/managed_keys.h"
#include "engine/ssh/openssh_key_file.h"
#include "engine/ssh/private_key_import.h"
#include "engine/ssh/public_key_line.h"
#include "platform/file_status.h"
#include "core/file_bounds.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

constexpr std::size_t kUntriedLimit = 8;
constexpr std::size_t kSniffBytes = 64;

Regex compiled(const char* pattern) {
  auto re = Regex::compile(pattern);
  if (!re) std::abort();  // the fixed patterns compile
  return std::move(*re);
}

const Regex& user_prompt_pattern() {
  static const Regex re = compiled("(?i)user(name)?|login|用户");
  return re;
}

const Regex& one_time_code_pattern() {
  static const Regex re = compiled(
      "(?i)one[- ]?time|\\botp\\b|verification|\\bcode\\b|token|2fa|mfa|authenticator|duo|yubikey|passcode|pin\\b|"
      "验证码|动态");
  return re;
}

const Regex& password_prompt_pattern() {
  static const Regex re =
      compiled("(?i)pass(word|phrase)?|密码|口令|contraseña|mot de passe|kennwort|пароль");
  return re;
}

std::shared_ptr<ssh_key_struct> own_key(ssh_key key) {
  return std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); });
}

bool is_plain_file(const std::filesystem::path& path) {
  auto status = file_status(path);
  return status && status->kind == FileKind::Regular;
}

bool text_names_encryption(std::string_view text) {
  return text.find("ENCRYPTED") != std::string_view::npos || text.find("aes256-ctr") != std::string_view::npos ||
         text.find("bcrypt") != std::string_view::npos;
}

// The header of an OpenSSH key file is Base64 inside the armour, so a plain text search never
// sees its cipher name: decode it.
bool header_names_cipher(std::string_view text) {
  auto envelope = parse_openssh_private_key(text);
  return envelope && envelope->cipher != "none";
}

// A key file loaded with the passphrase; the reason of a failure without a prefix.
Result<ssh::PrivateKey> load_key_file(const std::filesystem::path& path, const SecretCString* passphrase) {
  auto text = read_bounded_file(path, kKeyFileBound);
  if (!text) return fail(text.error());
  SecretCString held(std::move(*text));
  return decode_private_key(held.view(), passphrase);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

void add_untried(std::vector<std::string>& out, const std::filesystem::path& folder, std::string_view prefix,
                 bool no_extension, const std::vector<std::string>& tried,
                 const std::vector<std::filesystem::path>& configured) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = path_utf8(it->path().filename());
    if (no_extension && name.find('.', 1) != std::string::npos) continue;
    if (!is_plain_file(it->path()) || !looks_like_private_key(it->path())) continue;
    const bool named = std::any_of(tried.begin(), tried.end(), [&](const std::string& t) {
      return t.find(name) != std::string::npos;
    });
    // A configured key is offered under the label "configured", which never holds its name.
    const bool is_configured = std::any_of(configured.begin(), configured.end(),
                                           [&](const std::filesystem::path& p) { return same_file(p, it->path()); });
    if (!named && !is_configured) found.push_back(fmt::format("{}{}", prefix, name));
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

std::optional<std::string> answer_keyboard_prompt(std::string_view prompt, bool echo, std::string_view user,
                                                  std::string_view password) {
  const auto text = utf8::trim_space(prompt);
  if (echo) {
    if (user_prompt_pattern().is_match(text)) return std::string(user);
    return std::nullopt;
  }
  if (one_time_code_pattern().is_match(text)) return std::nullopt;
  if (text.empty() || password_prompt_pattern().is_match(text)) return std::string(password);
  return std::nullopt;
}

Result<ssh::PrivateKey> decode_private_key(std::string_view text, const SecretCString* passphrase) {
  SecretCString held(std::string{text});  // libssh wants a terminated string
  ssh_key key = nullptr;
  const char* pass = passphrase ? passphrase->c_str() : nullptr;
  int rc = ssh::import_private_key_base64(held.c_str(), pass, &key);
  if (rc == SSH_OK && key) return ssh::PrivateKey(own_key(key));
  if (text_names_encryption(text) || header_names_cipher(text)) {
    return fail(ErrorCode::Auth, passphrase ? "the key is encrypted and the passphrase does not open it"
                                            : "the key is encrypted and no passphrase is stored for it");
  }
  return fail(ErrorCode::Auth, "not a private key this program can read");
}

std::shared_ptr<ssh_key_struct> load_key_certificate(const std::filesystem::path& key_path,
                                                     const std::optional<std::string>& configured) {
  const std::filesystem::path candidate = configured ? std::filesystem::path(*configured)
                                                     : path_from_utf8(path_utf8(key_path) + "-cert.pub");
  // Read here rather than by libssh, so only a regular file is taken and a pipe never waits.
  auto text = read_bounded_file(candidate, kKeyFileBound);
  if (!text || !utf8::is_valid(*text)) return nullptr;
  auto parsed = parse_public_key_line(utf8::trim_space(*text));
  if (!parsed) return nullptr;
  const std::string line = format_public_key_line(parsed->algorithm, parsed->blob, "");
  const std::string b64 = line.substr(parsed->algorithm.size() + 1);
  ssh_key cert = nullptr;
  if (ssh_pki_import_cert_base64(b64.c_str(), ssh_key_type_from_name(parsed->algorithm.c_str()), &cert) != SSH_OK ||
      !cert) {
    return nullptr;
  }
  return own_key(cert);
}

Result<ssh::PrivateKey> load_managed_key(const DataDir& dir, const SecretStore& secrets, std::string_view name) {
  auto path = key_file_path(dir, name);
  if (!path) return fail(ErrorCode::Auth, fmt::format("load key '{}': {}", name, path.error().message));
  // A secret store that cannot be read matters only to a key that needs its passphrase.
  auto stored = get_secret(secrets, key_passphrase_secret_name(name));
  std::optional<SecretCString> passphrase;
  if (stored && *stored) passphrase.emplace(std::move(**stored));
  auto key = load_key_file(*path, passphrase ? &*passphrase : nullptr);
  if (!key && !stored) return fail(stored.error());
  if (!key) return fail(ErrorCode::Auth, fmt::format("load key '{}': {}", name, key.error().message));
  return key;
}

Result<std::vector<LoadedKey>> load_host_identity_keys(const AuthContext& ctx, const Host& host) {
  std::vector<LoadedKey> out;
  if (host.key_name) {
    auto key = load_managed_key(ctx.data_dir, ctx.secrets, *host.key_name);
    if (!key) return fail(key.error());
    auto path = key_file_path(ctx.data_dir, *host.key_name);
    out.push_back(LoadedKey{"configured", std::move(*key), load_key_certificate(*path, host.certificate)});
  }
  // A secret store that cannot be read fails only a key that needs the passphrase; a host whose
  // keys need none still logs in.
  std::optional<SecretCString> passphrase;
  std::optional<Error> unread_store;
  if (!host.unsaved) {
    auto stored = get_secret(ctx.secrets, host_passphrase_secret_name(host.alias));
    if (!stored) unread_store = std::move(stored.error());
    else if (*stored) passphrase.emplace(std::move(**stored));
  }
  const SecretCString* pass = passphrase ? &*passphrase : nullptr;

  struct Candidate {
    std::string path;
    bool is_key;
  };
  std::vector<Candidate> candidates;
  if (host.key) candidates.push_back({*host.key, true});
  for (const auto& f : host.identity_files) candidates.push_back({f, false});
  for (const auto& c : candidates) {
    auto key = load_key_file(c.path, pass);
    if (!key) {
      if (c.is_key && host.identity_files.empty()) {
        if (unread_store && is_encrypted_key_file(c.path)) return fail(*unread_store);
        Error e = error_new(ErrorCode::Auth, fmt::format("cannot load key {}: {}", c.path, key.error().message));
        if (!passphrase) {
          e.hint = fmt::format(
              "if the key is passphrase-protected, store the passphrase with `pelk host set-password {} "
              "--passphrase`",
              host.alias);
        }
        return fail(std::move(e));
      }
      continue;
    }
    std::optional<std::string> cert_path;
    if (c.is_key || out.empty()) cert_path = host.certificate;
    out.push_back(LoadedKey{c.is_key ? "configured" : c.path, std::move(*key), load_key_certificate(c.path, cert_path)});
  }
  return out;
}

bool is_encrypted_key_file(const std::filesystem::path& path) {
  auto text = read_bounded_file(path, kKeyFileBound);
  if (!text || !utf8::is_valid(*text)) return false;
  return text_names_encryption(*text) || header_names_cipher(*text);
}

bool looks_like_private_key(const std::filesystem::path& path) {
  // Only a plain file: a pipe or device in its place must not hold up the login.
  if (!is_plain_file(path)) return false;
  auto start = read_file_start(path, kSniffBytes);
  if (!start) return false;
  return utf8::to_valid_lossy(*start).find("PRIVATE KEY") != std::string::npos;
}

std::vector<std::filesystem::path> configured_key_paths(const DataDir& dir, const std::optional<std::filesystem::path>& home,
                                                        const Host& host) {
  std::vector<std::filesystem::path> out;
  if (host.key_name) {
    if (auto path = key_file_path(dir, *host.key_name)) out.push_back(*path);
  }
  auto expanded = [&](const std::string& path) -> std::filesystem::path {
    if (home && path.starts_with("~/")) return *home / path.substr(2);
    return path;
  };
  if (host.key) out.push_back(expanded(*host.key));
  for (const auto& f : host.identity_files) out.push_back(expanded(f));
  return out;
}

std::vector<std::string> list_untried_private_keys(const DataDir& dir, const std::optional<std::filesystem::path>& home,
                                                   const std::vector<std::string>& tried,
                                                   const std::vector<std::filesystem::path>& configured) {
  std::vector<std::string> out;
  if (home) add_untried(out, *home / ".ssh", "~/.ssh/", false, tried, configured);
  add_untried(out, dir.keys_dir(), "key:", true, tried, configured);
  if (out.size() > kUntriedLimit) out.resize(kUntriedLimit);
  return out;
}

}  // namespace pelk
