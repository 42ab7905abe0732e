/*
 * Finds out what this process knows about its user, such as the home folder, the config path and
 * the local user name, and puts it into configured text. One home lookup serves the config path,
 * '~' and %d, so the three agree. A proxy command is first scanned for the tokens it uses, then
 * the values behind them are checked, and only then does it go through the same expander as other
 * values. Nothing is cached: a change to the environment shows in the next call.
 */
#include "store/ssh_config_env.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "platform/account.h"
#include "platform/environment_text.h"
#include "platform/path_style.h"
#include "platform/path_text.h"
#include "store/host_text.h"

namespace pelk {
namespace {

// Written out by byte value, so the process locale has no say and bytes from 0x80 up belong to
// neither set.
bool c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool c_cntrl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control bytes come out as text, ESC as \x1b, so a refused value cannot break the line of the
// message that quotes it.
std::string visible(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c_cntrl(c)) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> user_home_dir() {
#ifdef _WIN32
  // What OpenSSH for Windows takes as the home folder; HOME is Git Bash's or MSYS's, not the profile.
  constexpr const char* kHomeVariable = "USERPROFILE";
#else
  constexpr const char* kHomeVariable = "HOME";
#endif
  if (auto home = environment_text(kHomeVariable); home && !home->empty()) return path_from_utf8(*home);
  return account_home();
}

std::optional<std::filesystem::path> ssh_config_path() {
  if (const char* path = std::getenv("PELK_SSH_CONFIG")) return std::filesystem::path(path);
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "config";
}

std::string default_ssh_user() {
  for (const char* name : {"USER", "USERNAME"}) {
    if (const char* value = std::getenv(name); value && utf8::is_valid(value)) return value;
  }
  return "root";
}

std::string expand_home_path(std::string_view text) {
  // Windows also writes "~\.ssh\id_ed25519".
  if (text.size() < 2 || text[0] != '~' || (text[1] != '/' && text[1] != kLocalSeparator)) return std::string(text);
  auto home = user_home_dir();
  if (!home) return std::string(text);
  std::string out = path_utf8(*home);
  // A home that already ends in a separator gets no second one: with "/" as home, "~/x" becomes
  // "/x".
  if (!out.ends_with('/') && !out.ends_with(kLocalSeparator)) out += kLocalSeparator;
  out += text.substr(2);
  return out;
}

std::string expand_ssh_tokens(std::string_view text, std::string_view host, std::uint16_t port,
                              std::string_view user, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' at the very end has no letter after it and is copied as it stands.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // Taking the letter together with its '%' keeps "%%h" from expanding twice: it gives "%h".
    // Inserted values are not scanned again either.
    char token = text[++i];
    switch (token) {
      case '%': out += '%'; break;
      case 'd':
        // Without a home folder %d becomes nothing, whereas a '~' would stay as written.
        if (auto home = user_home_dir()) out += path_utf8(*home);
        break;
      case 'h': out += host; break;
      case 'n': out += name; break;
      case 'p': out += fmt::format("{}", port); break;
      case 'r': out += user; break;
      case 'u': out += default_ssh_user(); break;
      default:
        out += '%';
        out += token;
    }
  }
  return out;
}

bool is_valid_ssh_host_token(std::string_view host) {
  // A leading '-' could make a program take the name for an option. An empty name passes.
  if (host.starts_with('-')) return false;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (std::string_view("'`\"$\\;&<>|(){}").find(ch) != std::string_view::npos || c_space(c) || c_cntrl(c)) {
      return false;
    }
  }
  return true;
}

bool is_valid_ssh_user_token(std::string_view user) {
  if (user.starts_with('-')) return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    auto c = static_cast<unsigned char>(user[i]);
    if (c_cntrl(c) || std::string_view("'`\";&<>|(){}").find(user[i]) != std::string_view::npos) return false;
    // Blanks are allowed inside a user name, but not before a '-': "a b" passes, "a -v" would read
    // as a separate option.
    if (c_space(c) && i + 1 < user.size() && user[i + 1] == '-') return false;
    if (user[i] == '\\' && i + 1 == user.size()) return false;
  }
  return true;
}

Result<std::string> expand_proxy_command(std::string_view command, std::string_view host, std::uint16_t port,
                                         std::string_view user, std::string_view name) {
  // Only the tokens the command uses matter; '%%' is not a token start.
  bool uses_h = false, uses_r = false, uses_n = false;
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != '%') continue;
    // Steps over pairs just as expand_ssh_tokens does, so the checks cover the same tokens it
    // replaces: in "%%h" the 'h' is plain text and the host goes unchecked.
    char token = command[++i];
    uses_h |= token == 'h';
    uses_r |= token == 'r';
    uses_n |= token == 'n';
  }
  auto refuse = [](char token, std::string_view what, std::string_view value) {
    return fail(ErrorCode::Usage,
                fmt::format("ProxyCommand: refusing to expand %{} with {} '{}': OpenSSH allows no shell "
                            "metacharacters, control characters or leading '-' there",
                            token, what, visible(value)));
  };
  if (uses_h && !is_valid_ssh_host_token(host)) return refuse('h', "host name", host);
  if (uses_r && !is_valid_ssh_user_token(user)) return refuse('r', "user name", user);
  if (uses_n && !is_valid_ssh_host_token(name)) return refuse('n', "host name", name);
  return expand_ssh_tokens(command, host, port, user, name);
}

}  // namespace pelk
