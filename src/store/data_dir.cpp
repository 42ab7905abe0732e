#include "store/data_dir.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "platform/account.h"
#include "platform/environment_text.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/private_folder.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

std::optional<std::string> env_value(const char* name) { return environment_text(name); }

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  auto value = env_value(name);
  if (!value || value->empty()) return std::nullopt;
  // A relative folder would put the data somewhere else from each working folder.
  auto path = path_from_utf8(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::string hex_encode(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string new_instance_id() {
  unsigned char bytes[6];
  randombytes_buf(bytes, sizeof bytes);
  return hex_encode(bytes, sizeof bytes);
}

std::filesystem::path absolute_data_root(const std::filesystem::path& chosen) {
  // The socket name and every stored path derive from this text: "rel" used from two folders must
  // name two folders, and "x/" and "x" one.
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(chosen, ec);
  if (ec) root = chosen;
  root = root.lexically_normal();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

}  // namespace

Result<std::filesystem::path> default_data_dir() {
#ifdef _WIN32
  std::optional<std::filesystem::path> base = absolute_env_path("LOCALAPPDATA");
  if (!base) {
    if (auto profile = absolute_env_path("USERPROFILE")) base = *profile / "AppData" / "Local";
  }
  if (base) return *base / "pelk";
#else
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return *xdg / "pelk";
  std::optional<std::filesystem::path> home;
  if (auto from_env = env_value("HOME"); from_env && !from_env->empty()) home = *from_env;
  if (!home) home = account_home();
  if (home) return *home / ".local" / "share" / "pelk";
#endif
  return fail(ErrorCode::Io, "cannot determine the user's data folder",
              "choose the data directory with --home / PELK_HOME");
}

std::filesystem::path data_root_from_text(std::string_view text) {
#ifdef _WIN32
  // C:/Users/me/agent-home is the same folder as C:\Users\me\agent-home, and must give the same
  // socket name and stored paths.
  std::string windows_text(text);
  std::replace(windows_text.begin(), windows_text.end(), '/', '\\');
  return absolute_data_root(path_from_utf8(windows_text));
#else
  return absolute_data_root(path_from_utf8(text));
#endif
}

namespace {

// How the user makes an existing folder fit, in the system's own terms.
std::string private_data_folder_hint(std::string_view root) {
#ifdef _WIN32
  return fmt::format("choose a folder of your own with --home / PELK_HOME (pelk creates it private), or, if {} is "
                     "yours alone, leave only yourself, SYSTEM and Administrators on its access list (`icacls \"{}\"` "
                     "shows it)",
                     root, root);
#else
  return fmt::format("choose a folder of your own with --home / PELK_HOME (pelk creates it private), or, if {} is "
                     "yours alone, make it private first: `chmod 700 {}`",
                     root, root);
#endif
}

}  // namespace

Result<DataDir> locate_data_dir(const std::optional<std::string>& home) {
  DataDir dir;
  if (home) {
    dir.root = data_root_from_text(*home);
  } else {
    auto def = default_data_dir();
    if (!def) return fail(def.error());
    dir.root = absolute_data_root(*def);
  }
  return dir;
}

Result<DataDir> prepare_data_dir(const std::optional<std::string>& home) {
  auto located = locate_data_dir(home);
  if (!located) return located;
  DataDir dir = std::move(*located);
  const std::string_view hint = "choose a writable data directory with --home / PELK_HOME";
  // A folder that was there before and that others can write (a shared /tmp folder) or that is
  // not this user's is refused, since hosts and secrets would live in it; on Windows one that
  // merely inherits its parent's list is first given the owner-only list.
  std::error_code missing;
  if (std::filesystem::exists(dir.root, missing) || missing) {
    if (auto refusal = claim_private_folder(dir.root)) {
      return fail(ErrorCode::Io, fmt::format("data folder {} cannot be used: {}", path_utf8(dir.root), *refusal),
                  private_data_folder_hint(path_utf8(dir.root)));
    }
  }
  // Folders made here are private from the start.
  for (const auto& folder : {dir.root, dir.run_dir(), dir.sessions_dir(), dir.outputs_dir(), dir.jobs_dir(),
                             dir.keys_dir()}) {
    if (auto made = create_private_folder(folder); !made) {
      return fail(error_with_hint(made.error(), std::string(hint)));
    }
  }
  return dir;
}

Result<std::string> load_or_create_instance_id(const DataDir& dir) {
  const auto path = dir.instance_id_path();
  if (auto text = read_bounded_file(path, kInstanceIdBound)) {
    auto id = std::string(utf8::trim_space(*text));
    if (!id.empty()) return id;
    // An empty file is left over from a crashed writer of an older build: put a fresh
    // identifier in its place (atomically, so readers never see it empty again).
    auto fresh = new_instance_id();
    if (auto w = write_file_atomically(path, fresh); !w) return fail(w.error());
    auto again = read_bounded_file(path, kInstanceIdBound);
    if (!again) return fail(again.error());
    return std::string(utf8::trim_space(*again));
  }
  auto fresh = new_instance_id();
  auto created = publish_new_file(path, fresh);
  if (!created) return fail(created.error());
  if (!created->existed) return fresh;
  // Another process created it a moment ago; its content is complete, since it was linked in
  // only after being written.
  auto text = read_bounded_file(path, kInstanceIdBound);
  if (!text) return fail(text.error());
  return std::string(utf8::trim_space(*text));
}

Result<std::optional<std::string>> load_instance_id(const DataDir& dir) {
  auto text = read_text_file_if_exists(dir.instance_id_path(), kInstanceIdBound);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>();
  std::string id(utf8::trim_space(**text));
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

std::string user_scoped_name(const DataDir& dir) {
  // The account itself, never USER or USERNAME: a changed variable must not start a second daemon
  // on the same data folder.
  std::optional<std::string> user = account_name();
  std::string part;
  if (!user) {
    part = "user";
  } else {
    for (char c : *user) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) part += c;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  const std::string root = path_utf8(dir.root);
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(root.data()), root.size());
  return fmt::format("pelk-{}-{}", part, hex_encode(digest, 6));
}

}  // namespace pelk
