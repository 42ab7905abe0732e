/*
 * Keeps the secrets as one JSON map sealed with ChaCha20-Poly1305, and finds or makes the key that
 * opens it. Reading takes the file apart, gets the key from PELK_MASTER_KEY or master.key,
 * decrypts and then decodes the map. Writing gets the key first, then encodes, encrypts and
 * replaces the whole file. Two layouts exist, told apart by the leading magic: with it come a
 * salt, a nonce and the body, without it just a nonce and the body. Each entry point that uses
 * libsodium calls `ensure_sodium` before anything else.
 */
#include "store/sealed_secrets.h"

#include "core/json/writer.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_bounds.h"
#include "platform/fs.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

constexpr std::string_view kMagic = "PELKENC2";
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
// Magic 8, salt 16 and nonce 12 bytes; the sealed body starts right after them.
constexpr std::size_t kSaltedHeader = kMagic.size() + kSecretsSaltSize + kSecretsNonceSize;  // 36
// Files sealed before pass phrases were stretched used SHA-256 of this label and the pass phrase.
constexpr std::string_view kLegacyLabel = "pelk-legacy-key-v1:";
// The label is hashed into the key, so altering even one byte of it would leave those files
// unopenable. This check notices only a change of length.
static_assert(kLegacyLabel.size() == 19);

// Neither cost is stored in the file. Changing one derives a different key from the same pass
// phrase and salt, and files already sealed would no longer open.
constexpr unsigned long long kArgonPasses = 2;
// 19456 KiB, which is 19 MiB for each derivation.
constexpr std::size_t kArgonMemoryBytes = 19456u * 1024u;

// The library takes bare pointers and assumes its own sizes, so a smaller array on this side would
// be overrun.
static_assert(kSecretsSaltSize == crypto_pwhash_SALTBYTES);
static_assert(kSecretsNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(SecretKey::kSize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // `sodium_init` returns 1 when the library was already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can be done safely
  });
}

// Zeroes a buffer of secret bytes when it goes out of scope, on every path.
class WipeOnExit {
 public:
  // Holds a reference, so declare it after the string it guards: it is then destroyed first, while
  // the buffer still exists. It zeroes the size the string has at that moment, so the string must
  // not be shrunk before.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { sodium_memzero(s_.data(), s_.size()); }

 private:
  std::string& s_;
};

// What PELK_MASTER_KEY holds. `usable` is false when it is unset or not UTF-8; such a value
// never becomes a key.
struct PassPhrase {
  bool present = false;
  bool usable = false;
  std::string_view value;
};

// The view points into the process environment and holds only until that variable is changed. A
// variable set to nothing is valid UTF-8, so it comes back usable with an empty value.
PassPhrase pass_phrase_from_env() {
  const char* v = std::getenv("PELK_MASTER_KEY");
  if (!v) return {};
  std::string_view value(v);
  return {true, utf8::is_valid(value), value};
}

// An empty pass phrase would seal every secret under a key anyone can derive: it opens a file an
// older writer sealed with it, but seals nothing.
Error empty_pass_phrase_error() {
  return error_with_hint(error_usage("PELK_MASTER_KEY is set but empty"),
                         "set PELK_MASTER_KEY to a pass phrase, or unset it to use master.key");
}

Error corrupt_file() { return error_new(ErrorCode::Secret, "secrets.enc is corrupt"); }
Error cannot_decrypt() {
  // A failed tag check looks the same for a wrong key and for altered bytes, so the message can
  // only suggest the key.
  return error_new(ErrorCode::Secret, "cannot decrypt secrets.enc (wrong PELK_MASTER_KEY or master.key?)");
}

Error json_error(std::string_view what) { return error_new(ErrorCode::Internal, fmt::format("json: {}", what)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Used only to open files without the magic. The writer never calls it, so such a file moves to
// the salted layout the next time it is saved under a pass phrase.
Result<SecretKey> legacy_key(std::string_view pass_phrase) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kLegacyLabel.data()), kLegacyLabel.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(pass_phrase.data()), pass_phrase.size());
  SecretKey key;
  crypto_hash_sha256_final(&state, key.data());
  // The hash state has taken in the pass phrase, so it is cleared like the key material.
  sodium_memzero(&state, sizeof state);
  return key;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool append_secret_json_string(std::string& out, std::string_view s) {
  // Checked before anything is appended, so `out` is unchanged when this returns false.
  if (!utf8::is_valid(s)) return false;
  append_json_string(out, s);
  return true;
}


Result<std::string> encode_secret_map(const SecretMap& map) {
  std::string out = "{";
  for (const auto& [name, value] : map) {
    // Only the opening brace is there before the first pair, so a size above 1 means a pair came
    // before and a comma is due. An empty map gives "{}".
    if (out.size() > 1) out += ',';
    bool ok = append_secret_json_string(out, name);
    if (ok) {
      out += ':';
      ok = append_secret_json_string(out, value);
    }
    if (!ok) {
      // By now the text may already hold earlier secrets in the clear.
      sodium_memzero(out.data(), out.size());
      return fail(json_error("secret name or value is not valid UTF-8"));
    }
  }
  out += '}';
  return out;
}

Result<SecretMap> decode_secret_map(std::string_view json) {
  // The parser's own messages quote the text around a fault, which here is secret: report only
  // the position and the kind of value.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(json_error(fmt::format("syntax error at byte {}", e.byte)));
  } catch (const nlohmann::json::exception&) {
    return fail(json_error("syntax error"));
  }
  // The parsed document holds its own copy of each value, so it is cleared once the map has been
  // filled and also when an entry is refused.
  auto wipe_doc = [&doc] {
    if (!doc.is_object()) return;
    for (auto& [name, value] : doc.items()) {
      if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        sodium_memzero(s.data(), s.size());
      }
    }
  };
  if (!doc.is_object()) return fail(json_error(fmt::format("invalid type: {}, expected a map", doc.type_name())));
  SecretMap map;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      wipe_doc();
      // Entries before the refused one were already copied: for {"a":"x","b":1} the map holds "x"
      // when the number is met.
      for (auto& [n, v] : map) sodium_memzero(v.data(), v.size());
      return fail(json_error(fmt::format("invalid type: {}, expected a string", value.type_name())));
    }
    map[name] = value.get_ref<const std::string&>();
  }
  wipe_doc();
  return map;
}

// Returns the key in master.key, creating the file on first use unless `missing` is Refuse. The
// text must be 64 hex digits, with white space around them allowed.
Result<SecretKey> load_or_create_master_key(const DataDir& dir, MissingMasterKey missing) {
  ensure_sodium();
  const auto path = dir.master_key_path();
  auto existing = read_file_if_exists(path, kMasterKeyBound);
  if (!existing) return fail(existing.error());
  // Nothing to read: the store's reader names the folder it is missing from.
  if (!*existing && missing == MissingMasterKey::Refuse) return fail(ErrorCode::Io, system_error_text(ENOENT));
  if (!*existing) {
    SecretKey fresh;
    randombytes_buf(fresh.data(), SecretKey::kSize);
    std::string hex(SecretKey::kSize * 2, '\0');
    WipeOnExit wipe_hex(hex);
    // The library also writes a closing zero, hence the size plus one: 64 digits, and the zero
    // lands on the string's own terminator.
    sodium_bin2hex(hex.data(), hex.size() + 1, fresh.data(), SecretKey::kSize);
    // Linked into place whole, never over an existing file: two first users at once must not
    // each keep a key of their own, and a key that sealed secrets is never replaced.
    auto made = publish_new_file(path, hex);
    if (!made) return fail(made.error());
    (void)restrict_to_owner(path);
    // If another process published its key first, the fresh one is dropped and the file is read
    // below, so both end up with the same key.
    if (!made->existed) return fresh;
  }
  auto read = read_text_file_if_exists(path, kMasterKeyBound);
  if (!read) return fail(read.error());
  // The file can disappear between being found and being read.
  if (!*read) return fail(ErrorCode::Io, system_error_text(ENOENT));
  std::string& text = **read;
  WipeOnExit wipe_text(text);
  std::string_view hex = utf8::trim_space(text);
  if (hex.size() % 2 != 0) return fail(ErrorCode::Secret, "master.key is corrupt");
  for (char c : hex) {
    if (hex_value(c) < 0) return fail(ErrorCode::Secret, "master.key is corrupt");
  }
  // Reached only by well-formed hex of the wrong length, such as 62 digits. An odd count or a
  // foreign character was reported as corrupt above.
  if (hex.size() != SecretKey::kSize * 2) return fail(ErrorCode::Secret, "master.key must contain 32 bytes (hex)");
  SecretKey key;
  for (std::size_t i = 0; i < SecretKey::kSize; ++i) {
    // The high digit comes first: "0a" gives 0 * 16 + 10 = 10.
    key.data()[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return key;
}

Result<SecretKey> derive_secrets_key(const DataDir& dir, const std::array<unsigned char, kSecretsSaltSize>& salt,
                                     MissingMasterKey missing) {
  ensure_sodium();
  auto phrase = pass_phrase_from_env();
  // Without a usable pass phrase the salt plays no part, and the key is the one in master.key.
  if (!phrase.usable) return load_or_create_master_key(dir, missing);
  SecretKey key;
  if (crypto_pwhash(key.data(), SecretKey::kSize, phrase.value.data(), phrase.value.size(), salt.data(),
                    kArgonPasses, kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail(ErrorCode::Secret, "derive key from PELK_MASTER_KEY: out of memory");
  }
  return key;
}

Result<SecretMap> read_sealed_secrets(const DataDir& dir, MissingMasterKey missing, SealedFile* failed) {
  ensure_sodium();
  // Set up front so that each early return already names the secrets file; only a key failure
  // changes it. It says something only when the call fails.
  if (failed) *failed = SealedFile::Secrets;
  auto file = read_file_if_exists(dir.secrets_file_path(), kSealedSecretsBound);
  if (!file) return fail(file.error());
  // No file means no secrets. Returning before any key is asked for keeps a plain read from
  // creating master.key.
  if (!*file) return SecretMap{};
  std::string_view bytes = **file;
  if (bytes.size() < kMagic.size()) return fail(corrupt_file());

  Result<SecretKey> key;
  std::string_view nonce, body;
  if (bytes.starts_with(kMagic)) {
    if (bytes.size() < kSaltedHeader) return fail(corrupt_file());
    std::array<unsigned char, kSecretsSaltSize> salt;
    std::copy_n(bytes_of(bytes) + kMagic.size(), salt.size(), salt.begin());
    key = derive_secrets_key(dir, salt, missing);
    nonce = bytes.substr(kMagic.size() + kSecretsSaltSize, kSecretsNonceSize);
    body = bytes.substr(kSaltedHeader);
  } else {
    if (bytes.size() < kSecretsNonceSize) return fail(corrupt_file());
    auto phrase = pass_phrase_from_env();
    // An empty pass phrase counts as usable here, which is how files sealed under one still open.
    key = phrase.usable ? legacy_key(phrase.value) : load_or_create_master_key(dir, missing);
    nonce = bytes.substr(0, kSecretsNonceSize);
    body = bytes.substr(kSecretsNonceSize);
  }
  if (!key) {
    if (failed) *failed = SealedFile::MasterKey;
    return fail(key.error());
  }
  // The size is tested first because the subtraction is unsigned: a body shorter than the tag
  // would wrap round to a huge length.
  if (body.size() < kTagSize || body.size() - kTagSize > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return fail(cannot_decrypt());
  }
  std::string plain(body.size() - kTagSize, '\0');
  WipeOnExit wipe_plain(plain);
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                bytes_of(body), body.size(), nullptr, 0, bytes_of(nonce),
                                                key->data()) != 0) {
    return fail(cannot_decrypt());
  }
  // The map is built before `wipe_plain` runs, so it has its own copies by the time the plain text
  // is zeroed.
  return decode_secret_map(std::string_view(plain).substr(0, plain_len));
}

Result<void> write_sealed_secrets(const DataDir& dir, const SecretMap& map, SealedFile* failed) {
  ensure_sodium();
  if (failed) *failed = SealedFile::Secrets;
  // Goes by whether the variable is set, not whether it is usable. A value that is not UTF-8 still
  // gives the salted layout sealed with master.key, and the reader ends at that same key through
  // `derive_secrets_key`.
  const bool salted = std::getenv("PELK_MASTER_KEY") != nullptr;
  // What an empty pass phrase sealed still opens (above), but nothing new is sealed under it.
  if (auto phrase = pass_phrase_from_env(); phrase.usable && phrase.value.empty()) return fail(empty_pass_phrase_error());
  std::array<unsigned char, kSecretsSaltSize> salt;
  randombytes_buf(salt.data(), salt.size());
  auto key = salted ? derive_secrets_key(dir, salt) : load_or_create_master_key(dir);
  if (!key) {
    if (failed) *failed = SealedFile::MasterKey;
    return fail(key.error());
  }
  std::array<unsigned char, kSecretsNonceSize> nonce;
  // A new nonce for each write: the key from master.key stays the same, and this cipher must not
  // see one key and nonce pair twice.
  randombytes_buf(nonce.data(), nonce.size());

  auto json = encode_secret_map(map);
  if (!json) return fail(json.error());
  WipeOnExit wipe_json(*json);

  std::string file;
  if (salted) {
    file.append(kMagic);
    file.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  }
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t body_at = file.size();
  // Makes room for text and tag so the cipher can write straight into the string. An empty map,
  // two bytes of JSON, gives 36 + 2 + 16 = 54 bytes with a salt and 12 + 2 + 16 = 30 without.
  file.resize(body_at + json->size() + kTagSize);
  unsigned long long body_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data() + body_at), &body_len,
                                            bytes_of(*json), json->size(), nullptr, 0, nullptr, nonce.data(),
                                            key->data());
  file.resize(body_at + body_len);
  return write_file_atomically(dir.secrets_file_path(), file);
}

}  // namespace pelk
