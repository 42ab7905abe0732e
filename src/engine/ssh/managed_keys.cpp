#include "engine/ssh/managed_keys.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include "engine/ssh/key_name.h"
#include "engine/ssh/keygen.h"
#include "engine/ssh/openssh_key_file.h"
#include "engine/ssh/public_key_line.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "core/file_bounds.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/host_validation.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

constexpr std::string_view kPublicSuffix = ".pub";
constexpr std::string_view kPassphraseAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr std::size_t kPassphraseLength = 40;
// Serialises generation and removal among processes sharing the data folder: without it two
// generations of one name could leave the passphrase of one beside the key file of the other.
constexpr std::string_view kKeysLockName = "keys.lock";

// A passphrase that is wiped before its memory is released.
struct Passphrase {
  std::string text;
  Passphrase() { text.reserve(kPassphraseLength); }
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  ~Passphrase() { sodium_memzero(text.data(), text.size()); }
};

void draw_passphrase(Passphrase& out) {
  for (std::size_t i = 0; i < kPassphraseLength; ++i) {
    out.text.push_back(
        kPassphraseAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kPassphraseAlphabet.size()))]);
  }
}

bool path_exists(const std::filesystem::path& path) {
  auto status = file_status(path, false);
  return status && status->kind != FileKind::Missing;
}

// Removes a file or link, refusing a folder where std::filesystem::remove would take an empty one.
Result<void> remove_file_only(const std::filesystem::path& path) {
  if (auto status = file_status(path, false); status && status->kind == FileKind::Directory) {
    return fail(ErrorCode::Io, system_error_text(EISDIR));
  }
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail(ErrorCode::Io, ec.message());
  return {};
}

Error key_exists(std::string_view name) {
  return error_new(ErrorCode::AlreadyExists, fmt::format("key '{}' already exists", name));
}

Error key_not_found(std::string_view name) {
  return error_new(ErrorCode::NotFound, fmt::format("key '{}' not found", name));
}

// Whether anything is at the key's private- or public-key path. The public path counts too:
// keys x and x.pub would otherwise write each other's files.
Result<bool> key_taken(const DataDir& dir, std::string_view name) {
  auto private_path = key_file_path(dir, name);
  if (!private_path) return fail(private_path.error());
  auto public_path = public_key_file_path(dir, name);
  if (!public_path) return fail(public_path.error());
  return path_exists(*private_path) || path_exists(*public_path);
}

}  // namespace

Result<std::filesystem::path> key_file_path(const DataDir& dir, std::string_view name) {
  if (auto ok = check_key_name(name); !ok) return fail(ok.error());
  return dir.keys_dir() / std::string(name);
}

Result<std::filesystem::path> public_key_file_path(const DataDir& dir, std::string_view name) {
  if (auto ok = check_key_name(name); !ok) return fail(ok.error());
  return dir.keys_dir() / fmt::format("{}{}", name, kPublicSuffix);
}

Result<KeyInfo> read_key_info(const DataDir& dir, std::string_view name) {
  auto private_path = key_file_path(dir, name);
  if (!private_path) return fail(private_path.error());
  auto public_path = public_key_file_path(dir, name);
  if (!public_path) return fail(public_path.error());

  auto text = read_bounded_file(*public_path, kKeyFileBound);
  if (!text || !utf8::is_valid(*text)) return fail(error_with_hint(key_not_found(name), "run `pelk key list`"));
  auto line = utf8::trim_space(*text);
  auto parsed = parse_public_key_line(line);
  if (!parsed) return fail(ErrorCode::Io, fmt::format("{}: {}", path_utf8(*public_path), parsed.error().message));
  return KeyInfo{
      .name = std::string(name),
      .algorithm = parsed->algorithm,
      .fingerprint = sha256_fingerprint(parsed->blob),
      .public_key = std::string(line),
      .path = path_utf8(*private_path),
  };
}

Result<std::vector<KeyInfo>> list_keys(const DataDir& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.keys_dir(), ec);
  if (ec) return fail(ErrorCode::Io, ec.message());
  std::vector<KeyInfo> keys;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ErrorCode::Io, ec.message());
    const std::string file = path_utf8(it->path().filename());
    if (file.size() <= kPublicSuffix.size() || !file.ends_with(kPublicSuffix)) continue;
    // Names that fail the key-name rule (non-UTF-8 ones included) are skipped with the rest.
    auto info = read_key_info(dir, std::string_view(file).substr(0, file.size() - kPublicSuffix.size()));
    if (info) keys.push_back(std::move(*info));
  }
  if (ec) return fail(ErrorCode::Io, ec.message());
  std::sort(keys.begin(), keys.end(), [](const KeyInfo& a, const KeyInfo& b) { return a.name < b.name; });
  return keys;
}

Result<void> remove_key(const DataDir& dir, const SecretStore& secrets, std::string_view name) {
  auto private_path = key_file_path(dir, name);
  if (!private_path) return fail(private_path.error());
  auto public_path = public_key_file_path(dir, name);
  if (!public_path) return fail(public_path.error());
  auto lock = acquire_file_lock(dir.lock_path(kKeysLockName));
  if (!lock) return fail(lock.error());

  if (!path_exists(*private_path)) return fail(key_not_found(name));
  // unlink, not remove: a folder of the key's name is refused rather than deleted.
  if (auto removed = remove_file_only(*private_path); !removed) return fail(removed.error());
  (void)remove_file_only(*public_path);
  // A passphrase that was not there is no error, nor is a name the index could not drop: the key
  // and its passphrase are gone, and a listed name with no secret behind it reads as none.
  if (auto deleted = delete_secret(secrets, key_passphrase_secret_name(name)); !deleted) return fail(deleted.error());
  return {};
}

Result<KeyInfo> generate_key(const DataDir& dir, const SecretStore& secrets, std::string_view name,
                             std::string_view type) {
  if (auto ok = check_alias(name); !ok) return fail(ok.error());
  auto taken = key_taken(dir, name);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(key_exists(name));
  auto key_type = parse_key_type(type);
  if (!key_type) return fail(ErrorCode::Usage, fmt::format("unsupported key type '{}' (ed25519|rsa|ecdsa)", type));

  auto pair = generate_key_pair(*key_type);
  if (!pair) return fail(pair.error());
  const std::string comment = fmt::format("pelk-{}", name);
  Passphrase passphrase;
  draw_passphrase(passphrase);
  auto private_text = encode_openssh_private_key(*pair, comment, passphrase.text);
  if (!private_text) return fail(private_text.error());
  const std::string public_line = format_public_key_line(pair->algorithm, pair->public_blob, comment) + "\n";

  // Making the key can take seconds (RSA); the lock is held only from the second look onwards.
  auto lock = acquire_file_lock(dir.lock_path(kKeysLockName));
  if (!lock) return fail(lock.error());
  taken = key_taken(dir, name);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(key_exists(name));

  // A passphrase whose name the index did not take would not go with the key to another data
  // folder: no key is made without it.
  auto stored = put_secret(secrets, key_passphrase_secret_name(name), passphrase.text);
  if (!stored) return fail(stored.error());
  if (stored->index_error) return fail(*stored->index_error);
  // Owner-only from the first byte, whole at once, and never over an existing file.
  auto written = publish_new_file(*key_file_path(dir, name), *private_text);
  if (!written) return fail(written.error());
  if (written->existed) return fail(key_exists(name));
  auto published = create_new_file(*public_key_file_path(dir, name), public_line, 0644);
  if (!published) return fail(published.error());
  if (published->existed) return fail(key_exists(name));
  lock->release();
  return read_key_info(dir, name);
}

}  // namespace pelk
