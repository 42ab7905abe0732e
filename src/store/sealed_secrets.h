// The sealed secrets file: every stored secret of the file back end in one authenticated,
// encrypted file (secrets.enc), opened with a pass phrase from PELK_MASTER_KEY or with the random
// key kept in master.key. Locking and the per-secret operations belong to the secret store.
#pragma once

#include <array>
#include <map>
#include <string>

#include "core/error.h"
#include "store/data_dir.h"

namespace pelk {

// Secret name to value, ordered by name in byte order.
using SecretMap = std::map<std::string, std::string>;

// A 32-byte key that is wiped when it goes away.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kSize> bytes_{};
};

inline constexpr std::size_t kSecretsSaltSize = 16;
inline constexpr std::size_t kSecretsNonceSize = 12;

// Appends `s` as a JSON string the way both secrets files store names and values: quote and
// backslash escaped, \b \t \n \f \r, \u00XX for the other controls, every other character (the
// solidus, DEL and non-ASCII included) as its own bytes. False, with nothing appended of `s`'s
// content guaranteed, when `s` is not UTF-8.
bool append_secret_json_string(std::string& out, std::string_view s);

// The map as stored: one compact JSON object, members in byte order of their names.
// Fails with INTERNAL "json: {}" when a text is not UTF-8.
Result<std::string> encode_secret_map(const SecretMap& map);
// The stored JSON back into a map; INTERNAL "json: {}" when it is not an object of strings.
Result<SecretMap> decode_secret_map(std::string_view json);

// What becomes of a master.key that is not there: made, or (for a look that must change nothing)
// IO with the system's text for a missing file.
enum class MissingMasterKey { Create, Refuse };

// Which of the two files a failed read or write could not use, so that the caller can say which
// one to restore: a damaged master.key fails every later read and write alike.
enum class SealedFile { Secrets, MasterKey };

// The master.key key, made (32 random bytes as hex) when the file does not exist yet.
Result<SecretKey> load_or_create_master_key(const DataDir& dir, MissingMasterKey missing = MissingMasterKey::Create);

// The key for a salted file: Argon2id of PELK_MASTER_KEY with `salt`, or the master.key key when
// the variable is unset or not UTF-8. An empty PELK_MASTER_KEY is stretched like any other.
Result<SecretKey> derive_secrets_key(const DataDir& dir, const std::array<unsigned char, kSecretsSaltSize>& salt,
                                     MissingMasterKey missing = MissingMasterKey::Create);

// Every secret in secrets.enc; empty (and no key made) when the file does not exist. No lock.
// On failure `failed` (when given) names the file the error came from.
Result<SecretMap> read_sealed_secrets(const DataDir& dir, MissingMasterKey missing = MissingMasterKey::Create,
                                      SealedFile* failed = nullptr);

// Replaces secrets.enc atomically with `map` sealed under a fresh nonce (and salt). The caller
// holds secrets.lock. An empty PELK_MASTER_KEY is refused with USAGE: it seals nothing.
Result<void> write_sealed_secrets(const DataDir& dir, const SecretMap& map, SealedFile* failed = nullptr);

}  // namespace pelk
