#include "store/secret_store.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_bounds.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/sealed_secrets.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

constexpr std::string_view kSecretsLock = "secrets.lock";
constexpr std::string_view kIndexLock = "secrets.index.lock";

// Zeroes every value of a decrypted map when it goes out of scope.
class WipeMapOnExit {
 public:
  explicit WipeMapOnExit(SecretMap& map) : map_(map) {}
  WipeMapOnExit(const WipeMapOnExit&) = delete;
  WipeMapOnExit& operator=(const WipeMapOnExit&) = delete;
  ~WipeMapOnExit() {
    for (auto& [name, value] : map_) sodium_memzero(value.data(), value.size());
  }

 private:
  SecretMap& map_;
};

Error keyring_error(const Error& cause) { return error_new(ErrorCode::Secret, fmt::format("keyring: {}", cause.message)); }

// Prepares the credential store and makes the secret's entry; both failures read "keyring: {}".
Result<CredentialEntry> keyring_entry(const SecretStore& store, std::string_view name) {
  if (auto ready = store.credentials->prepare(); !ready) return fail(keyring_error(ready.error()));
  auto entry = store.credentials->make_entry(store.service, name);
  if (!entry) return fail(keyring_error(entry.error()));
  return entry;
}

Result<SecretStore> store_with_instance(const DataDir& dir, SecretBackend backend, CredentialStore& credentials,
                                        bool look_only) {
  SecretStore store;
  store.dir = dir;
  store.backend = backend;
  store.credentials = &credentials;
  store.look_only = look_only;
  if (look_only) {
    // A folder without an identifier has nothing in the keyring yet: its service names nothing.
    auto id = load_instance_id(dir);
    if (!id) return fail(id.error());
    if (*id) store.service = "pelk-" + **id;
    return store;
  }
  auto id = load_or_create_instance_id(dir);
  if (!id) return fail(id.error());
  store.service = "pelk-" + *id;
  return store;
}

constexpr std::string_view kIndexHint = "fix or delete that file: it only lists the names of the stored secrets";
constexpr std::string_view kStoreAgain = "`pelk secret set`, `pelk host set-password`";

// The index's text as a list of names, or nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_secret_index(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : doc) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

// The index's text, or nothing when there is no index file.
Result<std::optional<std::string>> read_index_text(const SecretStore& store) {
  const auto path = store.dir.secret_index_path();
  auto text = read_text_file_if_exists(path, kSecretIndexBound);
  // Only the list is lost with the file: every secret still reads by its name.
  if (!text) return fail(error_with_hint(naming_file(text.error(), path), std::string(kIndexHint)));
  return text;
}

Error damaged_index(const SecretStore& store, std::string_view what_was_done) {
  return Error{ErrorCode::Io,
               fmt::format("{} is not a list of secret names{}", path_utf8(store.dir.secret_index_path()),
                           what_was_done),
               std::string(kIndexHint)};
}

// Rewrites the index with `name` added (once, then all names sorted) or with every occurrence of
// it dropped. The index is rewritten even when nothing changed.
Result<void> update_index(const SecretStore& store, std::string_view name, bool add) {
  auto lock = acquire_file_lock(store.dir.lock_path(kIndexLock), store.lock_timing);
  if (!lock) return fail(lock.error());
  auto text = read_index_text(store);
  if (!text) return fail(text.error());
  std::vector<std::string> names;
  if (*text) {
    // A damaged index is never rewritten with only this change: the names it held (on Windows the
    // only record of what the credential store keeps) would be gone for good. An empty one is
    // damaged too: the index is only ever written whole, "[]" when it lists nothing.
    auto listed = parse_secret_index(**text);
    if (!listed) return fail(damaged_index(store, "; it was not rewritten"));
    names = std::move(*listed);
  }
  if (add) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
      std::sort(names.begin(), names.end());
    }
  } else {
    std::erase(names, name);
  }
  auto formatted = format_secret_index(names);
  if (!formatted) return fail(formatted.error());
  return write_file_atomically(store.dir.secret_index_path(), *formatted);
}

// A sealed file or master key the system could not read names the file and says how to recover;
// what the sealed file's reader found wrong with either file passes as it is. A master.key that
// cannot be read fails every later read and write too, and secrets.enc opens only with it, so
// moving secrets.enc aside alone would not help.
Error unreadable_store(const DataDir& dir, Error cause, SealedFile failed) {
  if (cause.code != ErrorCode::Io) return cause;
  const bool key = failed == SealedFile::MasterKey;
  const auto path = key ? dir.master_key_path() : dir.secrets_file_path();
  std::string hint =
      key ? fmt::format("restore {} from a backup: secrets.enc opens only with it; without a copy, move master.key "
                        "and secrets.enc aside and store the secrets again ({})",
                        path_utf8(path), kStoreAgain)
          : fmt::format("restore {} from a backup, or move it aside and store the secrets again ({})",
                        path_utf8(path), kStoreAgain);
  return Error{ErrorCode::Io,
               fmt::format("cannot read the stored secrets in {}: {}: {}", path_utf8(dir.root),
                           path_utf8(path.filename()), cause.message),
               std::move(hint)};
}

Result<SecretMap> read_store_file(const SecretStore& store) {
  SealedFile failed = SealedFile::Secrets;
  auto map =
      read_sealed_secrets(store.dir, store.look_only ? MissingMasterKey::Refuse : MissingMasterKey::Create, &failed);
  if (!map) return fail(unreadable_store(store.dir, std::move(map.error()), failed));
  return map;
}

template <class Change>
Result<bool> change_sealed_file(const SecretStore& store, Change change) {
  auto lock = acquire_file_lock(store.dir.lock_path(kSecretsLock), store.lock_timing);
  if (!lock) return fail(lock.error());
  auto map = read_store_file(store);
  if (!map) return fail(map.error());
  WipeMapOnExit wipe(*map);
  bool changed = change(*map);
  SealedFile failed = SealedFile::Secrets;
  if (auto written = write_sealed_secrets(store.dir, *map, &failed); !written) {
    // A failed write names its own file; only a key that would not load needs the recovery.
    if (failed == SealedFile::MasterKey) return fail(unreadable_store(store.dir, std::move(written.error()), failed));
    return fail(written.error());
  }
  return changed;
}

Error looked_at_only() { return error_new(ErrorCode::Internal, "the secret store was opened to read only"); }

}  // namespace

std::string_view secret_backend_name(SecretBackend backend) {
  return backend == SecretBackend::Keyring ? "Keyring" : "File";
}

std::string_view secret_backend_label(SecretBackend backend) {
  return backend == SecretBackend::Keyring ? "keyring" : "file";
}

Result<std::string> format_display_result(const Result<SecretStore>& store) {
  if (!store) return fail(store.error());
  return std::string(secret_backend_label(store->backend));
}

std::string host_password_secret_name(std::string_view alias) { return fmt::format("host/{}/password", alias); }
std::string host_sudo_secret_name(std::string_view alias) { return fmt::format("host/{}/sudo", alias); }
std::string host_passphrase_secret_name(std::string_view alias) { return fmt::format("host/{}/passphrase", alias); }
std::string key_passphrase_secret_name(std::string_view key) { return fmt::format("key/{}/passphrase", key); }
std::string user_secret_name(std::string_view name) { return fmt::format("user/{}", name); }
std::string remote_secret_key_name(std::string_view alias) { return fmt::format("remote/{}/secret_key", alias); }
std::string remote_session_token_name(std::string_view alias) { return fmt::format("remote/{}/session_token", alias); }

Result<SecretStore> open_secret_store(const DataDir& dir, CredentialStore& credentials, bool look_only) {
  std::optional<SecretBackend> backend;
  if (const char* v = std::getenv("PELK_SECRET_BACKEND"); v && utf8::is_valid(v)) {
    std::string_view value(v);
    if (value == "file") {
      backend = SecretBackend::File;
    } else if (value == "keyring") {
      backend = SecretBackend::Keyring;
    } else {
      return fail(ErrorCode::Usage, fmt::format("unknown PELK_SECRET_BACKEND '{}' (use keyring|file)", value));
    }
  }
  if (!backend) backend = credentials.prepare() ? SecretBackend::Keyring : SecretBackend::File;
  return store_with_instance(dir, *backend, credentials, look_only);
}

Result<SecretStore> secret_store_for_data_dir(const DataDir& dir, CredentialStore& credentials, bool look_only) {
  std::error_code ec;
  bool sealed = std::filesystem::exists(dir.secrets_file_path(), ec);
  return store_with_instance(dir, sealed ? SecretBackend::File : SecretBackend::Keyring, credentials, look_only);
}

Result<std::optional<std::string>> get_secret(const SecretStore& store, std::string_view name) {
  if (store.backend == SecretBackend::File) {
    auto map = read_store_file(store);
    if (!map) return fail(map.error());
    WipeMapOnExit wipe(*map);
    auto it = map->find(std::string(name));
    if (it == map->end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  auto entry = keyring_entry(store, name);
  if (!entry) return fail(entry.error());
  auto value = store.credentials->get_password(*entry);
  if (!value) return fail(ErrorCode::Secret, fmt::format("keyring read failed: {}", value.error().message));
  return value;
}

Result<void> check_secret_store(const SecretStore& store) {
  if (store.backend != SecretBackend::File) return {};
  auto map = read_store_file(store);
  if (!map) return fail(map.error());
  WipeMapOnExit wipe(*map);
  return {};
}

Result<StoredSecret> put_secret(const SecretStore& store, std::string_view name, std::string_view value) {
  if (store.look_only) return fail(looked_at_only());
  if (store.backend == SecretBackend::File) {
    auto stored = change_sealed_file(store, [&](SecretMap& map) {
      auto& slot = map[std::string(name)];
      sodium_memzero(slot.data(), slot.size());
      slot = value;
      return true;
    });
    if (!stored) return fail(stored.error());
  } else {
    auto entry = keyring_entry(store, name);
    if (!entry) return fail(entry.error());
    if (auto set = store.credentials->set_password(*entry, value); !set) {
      return fail(ErrorCode::Secret, fmt::format("keyring write failed: {}", set.error().message),
                  "set PELK_SECRET_BACKEND=file to use the encrypted file backend");
    }
  }
  // The secret is stored from here on, whatever becomes of its name in the list.
  StoredSecret stored;
  if (auto listed = update_index(store, name, true); !listed) stored.index_error = std::move(listed.error());
  return stored;
}

Result<RemovedSecret> delete_secret(const SecretStore& store, std::string_view name) {
  if (store.look_only) return fail(looked_at_only());
  Result<bool> removed;
  if (store.backend == SecretBackend::File) {
    removed = change_sealed_file(store, [&](SecretMap& map) {
      auto it = map.find(std::string(name));
      if (it == map.end()) return false;
      sodium_memzero(it->second.data(), it->second.size());
      map.erase(it);
      return true;
    });
  } else {
    auto entry = keyring_entry(store, name);
    if (!entry) return fail(entry.error());
    removed = store.credentials->delete_credential(*entry);
    if (!removed) return fail(ErrorCode::Secret, fmt::format("keyring delete failed: {}", removed.error().message));
  }
  if (!removed) return fail(removed.error());
  // The store has its say from here on, whatever becomes of the name in the list.
  RemovedSecret outcome{.removed = *removed};
  if (auto index = update_index(store, name, false); !index) outcome.index_error = std::move(index.error());
  return outcome;
}

Result<std::vector<std::string>> read_secret_index(const SecretStore& store) {
  auto text = read_index_text(store);
  if (!text) return fail(text.error());
  if (!*text) return std::vector<std::string>{};
  // A damaged index is named, never read as an empty one: that would list no secrets while the
  // store holds them. A file with nothing in it is such a one (a cut write, a hand edit): what
  // this program writes always holds a list, "[]" when empty.
  auto names = parse_secret_index(**text);
  if (!names) return fail(damaged_index(store, ""));
  return std::move(*names);
}

bool secret_index_contains(const SecretStore& store, std::string_view name) {
  auto names = read_secret_index(store);
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

void delete_host_secrets(const SecretStore& store, std::string_view alias) {
  for (const auto& name :
       {host_password_secret_name(alias), host_sudo_secret_name(alias), host_passphrase_secret_name(alias)}) {
    (void)delete_secret(store, name);
  }
}

Result<std::string> format_secret_index(const std::vector<std::string>& names) {
  if (names.empty()) return std::string("[]");
  std::string out = "[\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",\n";
    out += "  ";
    if (!append_secret_json_string(out, names[i])) {
      return fail(ErrorCode::Internal, "json: secret name is not valid UTF-8");
    }
  }
  out += "\n]";
  return out;
}

}  // namespace pelk
