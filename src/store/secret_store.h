// The secret store: secrets kept by name for the rest of the program (host passwords, sudo
// passwords, key passphrases, the user's named secrets), in the credential store (keyring) or in
// the sealed file, with the stored names listed in secrets.index.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "store/data_dir.h"

namespace pelk {

enum class SecretBackend { Keyring, File };

// "Keyring" or "File", as status and configuration output print it.
std::string_view secret_backend_name(SecretBackend backend);
// "keyring" or "file": the back end as the command runner reports it.
std::string_view secret_backend_label(SecretBackend backend);

// A plain value; holds no open resources, so callers copy and keep it.
struct SecretStore {
  DataDir dir;
  std::string service;  // "pelk-" and the data folder's instance id
  SecretBackend backend = SecretBackend::File;
  CredentialStore* credentials = &system_credential_store();
  FileLockTiming lock_timing{};
  // Opened to read only (a dry run): neither instance.id nor master.key is made, and a sealed file
  // without its master.key cannot be read.
  bool look_only = false;
};

// Opening a store as the command runner reports it: its back end's label, or the error unchanged.
Result<std::string> format_display_result(const Result<SecretStore>& store);

// The names the program itself stores secrets under.
std::string host_password_secret_name(std::string_view alias);    // "host/{}/password"
std::string host_sudo_secret_name(std::string_view alias);        // "host/{}/sudo"
std::string host_passphrase_secret_name(std::string_view alias);  // "host/{}/passphrase"
std::string key_passphrase_secret_name(std::string_view key);     // "key/{}/passphrase"
std::string user_secret_name(std::string_view name);              // "user/{}"
std::string remote_secret_key_name(std::string_view alias);       // "remote/{}/secret_key"
std::string remote_session_token_name(std::string_view alias);    // "remote/{}/session_token"

// The store of this data folder. PELK_SECRET_BACKEND chooses "file" or "keyring"; unset, the
// keyring when the credential store can be prepared, else the file. Any other value is USAGE
// "unknown PELK_SECRET_BACKEND '{}' (use keyring|file)".
// With `look_only`, the store is only read (see SecretStore::look_only).
Result<SecretStore> open_secret_store(const DataDir& dir, CredentialStore& credentials = system_credential_store(),
                                      bool look_only = false);

// The store of another data folder (one being migrated): the file back end when it holds
// secrets.enc, else the keyring. Neither the environment nor the credential store is consulted.
Result<SecretStore> secret_store_for_data_dir(const DataDir& dir,
                                              CredentialStore& credentials = system_credential_store(),
                                              bool look_only = false);

// None when no secret is stored under `name`. The index is not consulted. With the file back end,
// a sealed file or master key that is damaged, cut short or sealed with another key fails as the
// sealed file's reader says (SECRET "secrets.enc is corrupt", ...); one the system cannot read is
// IO "cannot read the stored secrets in {folder}: {cause}" with a hint on recovering. The same
// holds for put_secret and delete_secret, which then leave the file as it is.
Result<std::optional<std::string>> get_secret(const SecretStore& store, std::string_view name);

// Whether every stored secret can be read (the file back end opens the sealed file); the error
// of get_secret when not.
Result<void> check_secret_store(const SecretStore& store);

// A secret put_secret stored. `index_error` tells why its name is not listed in the index when it
// is not (a damaged index is left as it was; a write or lock that failed): the secret still reads
// by its name.
struct StoredSecret {
  std::optional<Error> index_error;
};

// Stores `value` under `name` (replacing any earlier value), then lists the name in the index.
// Fails only when the secret was not stored.
Result<StoredSecret> put_secret(const SecretStore& store, std::string_view name, std::string_view value);

// What delete_secret did: whether a secret was removed, and why its name may still be listed in the
// index (a damaged index is left as it was; a write or lock that failed).
struct RemovedSecret {
  bool removed = false;
  std::optional<Error> index_error;
};

// Removes the secret, then drops the name from the index. Fails only when the store itself could
// not be changed.
Result<RemovedSecret> delete_secret(const SecretStore& store, std::string_view name);

// The names in secrets.index.json in file order; empty when the file is missing. IO when it cannot
// be read, or "{path} is not a list of secret names" when it is not a JSON array of strings (an
// empty or blank file included), both with a hint.
Result<std::vector<std::string>> read_secret_index(const SecretStore& store);
bool secret_index_contains(const SecretStore& store, std::string_view name);

// Deletes the host's password, sudo password and passphrase, ignoring every outcome.
void delete_host_secrets(const SecretStore& store, std::string_view alias);

// The index file's text: a pretty-printed JSON array ("[]" when empty), no final line feed.
Result<std::string> format_secret_index(const std::vector<std::string>& names);

}  // namespace pelk
