#include "store/data_dir.h"

#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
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

}  // namespace

Result<std::filesystem::path> default_data_dir() {
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "pelk";
  }
  std::optional<std::string> home = env_value("HOME");
  if (!home || home->empty()) {
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || home->empty()) {
    return fail(ErrorCode::Io, "cannot determine the user's data folder",
                "choose the data directory with --home / PELK_HOME");
  }
  return std::filesystem::path(*home) / ".local" / "share" / "pelk";
}

Result<DataDir> prepare_data_dir(const std::optional<std::string>& home) {
  DataDir dir;
  if (home) {
    dir.root = *home;
  } else {
    auto def = default_data_dir();
    if (!def) return fail(def.error());
    dir.root = *def;
  }
  for (const auto& folder : {dir.root, dir.run_dir(), dir.sessions_dir(), dir.outputs_dir(), dir.jobs_dir(),
                             dir.keys_dir()}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
      std::string why = ec ? ec.message() : system_error_text(ENOTDIR);
      return fail(ErrorCode::Io, fmt::format("create {}: {}", folder.string(), why),
                  "choose a writable data directory with --home / PELK_HOME");
    }
    // Folders we create are private from the start; an existing root is tightened below.
    if (folder != dir.root) (void)restrict_to_owner(folder);
  }
  (void)restrict_to_owner(dir.root);
  return dir;
}

Result<std::string> load_or_create_instance_id(const DataDir& dir) {
  const auto path = dir.instance_id_path();
  if (auto text = read_whole_file(path)) {
    auto id = std::string(utf8::trim_space(*text));
    if (!id.empty()) return id;
    // An empty file is left over from a crashed writer of an older build: put a fresh
    // identifier in its place (atomically, so readers never see it empty again).
    auto fresh = new_instance_id();
    if (auto w = write_file_atomically(path, fresh); !w) return fail(w.error());
    auto again = read_whole_file(path);
    if (!again) return fail(again.error());
    return std::string(utf8::trim_space(*again));
  }
  auto fresh = new_instance_id();
  auto created = publish_new_file(path, fresh);
  if (!created) return fail(created.error());
  if (!created->existed) return fresh;
  // Another process created it a moment ago; its content is complete, since it was linked in
  // only after being written.
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  return std::string(utf8::trim_space(*text));
}

std::string user_scoped_name(const DataDir& dir) {
  std::optional<std::string> user = env_value("USERNAME");
  if (!user) user = env_value("USER");
  std::string part;
  if (!user) {
    part = "user";
  } else {
    for (char c : *user) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) part += c;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  const std::string root = dir.root.string();
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(root.data()), root.size());
  return fmt::format("pelk-{}-{}", part, hex_encode(digest, 6));
}

}  // namespace pelk
