/*
 * Turns a host's settings into the algorithm lists and client configuration of one connection,
 * then writes them to a libssh session. The built-in tables feed default_algorithm_lists, whose
 * result build_algorithm_preferences edits with the host's expressions, checking the resulting
 * names against further tables. build_client_config wraps the outcome, and apply_client_config
 * later joins each list into a comma-separated option value. List order is preference order
 * throughout, so the order of the tables matters. Apart from constant tables nothing is shared
 * between calls.
 */
#include "engine/ssh/algorithm_policy.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "engine/ssh/known_hosts.h"
#include "store/algorithm_list.h"
#include "store/host_operations.h"

namespace pelk {
namespace {

using Names = std::span<const std::string_view>;

// Built-in preferences. libssh (0.12) implements neither the group15 nor the group17 exchange,
// so they are not offered; an expression naming them is refused, saying so (kKexLibsshLacks).
constexpr std::array<std::string_view, 10> kKex{
    "mlkem768x25519-sha256",         "curve25519-sha256",
    "curve25519-sha256@libssh.org",  "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512",
    "diffie-hellman-group14-sha256", "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",            "ecdh-sha2-nistp521"};
// Appended after the modern exchanges and only for a legacy host, so these rank below every name
// in kKex.
constexpr std::array<std::string_view, 3> kLegacyKex{"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                                                     "diffie-hellman-group1-sha1"};
// These travel at the end of the kex list but are not key exchanges: build_algorithm_preferences
// takes them out before an expression is evaluated, and libssh_algorithm_options leaves them out
// of the option value.
constexpr std::array<std::string_view, 4> kKexExtensions{"ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com",
                                                         "kex-strict-s-v00@openssh.com"};
// The order used when no key is on record for the host. Unlike the other tables it has no legacy
// counterpart: ssh-rsa is part of the defaults, in last place.
constexpr std::array<std::string_view, 7> kHostKey{"ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                   "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
                                                   "ssh-rsa"};
constexpr std::array<std::string_view, 6> kCipher{"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                                  "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"};
// Added behind kCipher for a legacy host. An expression can also name these without the legacy
// flag, because both kSupportedCipher and kLibsshCipher contain them.
constexpr std::array<std::string_view, 4> kLegacyCipher{"aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc"};
constexpr std::array<std::string_view, 4> kMac{"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com",
                                               "hmac-sha2-512", "hmac-sha2-256"};
constexpr std::array<std::string_view, 2> kLegacyMac{"hmac-sha1-etm@openssh.com", "hmac-sha1"};
// Both tables hold the same three names and differ only in order. With compression on, "none"
// comes last, so a server without zlib can still be agreed with; with it off, "none" comes first
// and zlib remains as a fallback.
constexpr std::array<std::string_view, 3> kCompressionOn{"zlib@openssh.com", "zlib", "none"};
constexpr std::array<std::string_view, 3> kCompressionOff{"none", "zlib@openssh.com", "zlib"};

// What an expression may name.
constexpr std::array<std::string_view, 16> kSupportedKex{
    "mlkem768x25519-sha256",         "curve25519-sha256",
    "curve25519-sha256@libssh.org",  "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group-exchange-sha256", "diffie-hellman-group1-sha1",
    "diffie-hellman-group14-sha1",   "diffie-hellman-group14-sha256",
    "diffie-hellman-group15-sha512", "diffie-hellman-group16-sha512",
    "diffie-hellman-group17-sha512", "diffie-hellman-group18-sha512",
    "ecdh-sha2-nistp256",            "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",            "none"};
// Wider than what may be used: "clear" and "none" are listed here but not in kLibsshCipher, so
// evaluate refuses a result that contains either of them.
constexpr std::array<std::string_view, 12> kSupportedCipher{
    "clear",      "none",       "3des-cbc",   "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com", "aes128-cbc", "aes192-cbc", "aes256-cbc", "chacha20-poly1305@openssh.com"};
constexpr std::array<std::string_view, 7> kSupportedMac{"none",
                                                        "hmac-sha1",
                                                        "hmac-sha2-256",
                                                        "hmac-sha2-512",
                                                        "hmac-sha1-etm@openssh.com",
                                                        "hmac-sha2-256-etm@openssh.com",
                                                        "hmac-sha2-512-etm@openssh.com"};

// Of those, what libssh implements. "none" and "clear" (no encryption, no integrity) are
// never handed over, whatever the build of libssh would take.
constexpr std::array<std::string_view, 13> kLibsshKex{
    "mlkem768x25519-sha256",         "curve25519-sha256",
    "curve25519-sha256@libssh.org",  "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group-exchange-sha256", "diffie-hellman-group1-sha1",
    "diffie-hellman-group14-sha1",   "diffie-hellman-group14-sha256",
    "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512",
    "ecdh-sha2-nistp256",            "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521"};
// The final gate for ciphers. A name has to be here as well as in kSupportedCipher before evaluate
// lets it through.
constexpr std::array<std::string_view, 10> kLibsshCipher{
    "3des-cbc",   "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
    "aes128-cbc", "aes192-cbc", "aes256-cbc", "chacha20-poly1305@openssh.com"};
constexpr std::array<std::string_view, 6> kLibsshMac{"hmac-sha1",
                                                     "hmac-sha2-256",
                                                     "hmac-sha2-512",
                                                     "hmac-sha1-etm@openssh.com",
                                                     "hmac-sha2-256-etm@openssh.com",
                                                     "hmac-sha2-512-etm@openssh.com"};
// Key exchanges OpenSSH has that libssh does not: a host that asks for one is told why it cannot
// have it, not merely that the name is unsupported.
constexpr std::array<std::string_view, 2> kKexLibsshLacks{"diffie-hellman-group15-sha512",
                                                          "diffie-hellman-group17-sha512"};
// Host-key algorithm names as the standard spells them.
constexpr std::array<std::string_view, 10> kHostKeyNames{
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
    "rsa-sha2-256", "ssh-rsa", "ssh-dss", "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com"};

bool contains(Names names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

void append(std::vector<std::string>& out, Names names) { out.insert(out.end(), names.begin(), names.end()); }

std::vector<std::string> to_strings(Names names) { return {names.begin(), names.end()}; }

// A key of a type on record asks for every algorithm that can verify it: all three RSA
// signature kinds for an RSA key, the one curve for ECDSA.
bool algorithm_for_known_key(std::string_view algorithm, std::span<const std::string> known) {
  // Compares key types rather than algorithm names, so one recorded type can match several
  // algorithms. An empty `known` matches nothing, which leaves the built-in order as it is.
  return std::any_of(known.begin(), known.end(),
                     [&](const std::string& k) { return key_type_name(k) == key_type_name(algorithm); });
}

// Replaces a list by an expression's result, each name checked against what libssh implements.
Result<std::vector<std::string>> evaluate(std::string_view key, std::span<const std::string> start,
                                          std::string_view expression, Names supported, Names implemented,
                                          Names lacking = {}) {
  // The wider `supported` table goes to the expression and the narrower `implemented` one is
  // applied afterwards, so a name such as "none" can be known to the first and still be refused by
  // the second.
  auto supported_list = to_strings(supported);
  auto result = apply_algorithm_expression(start, expression, supported_list);
  if (!result) return result;
  // The check covers the whole resulting list, names inherited from `start` included, and not just
  // those the expression mentions. A caller must therefore remove names missing from `implemented`
  // beforehand, as is done for the kex extensions.
  for (const auto& name : *result) {
    // Tested before `implemented`, because a lacking name is absent there too and would otherwise
    // get the generic message. For example, diffie-hellman-group15-sha512 is in kSupportedKex but
    // not in kLibsshKex, and ends here.
    if (contains(lacking, name)) {
      return fail(ErrorCode::Usage, fmt::format("{} {} is not available: libssh {}.{}, which pelk connects with, does "
                                                "not implement it",
                                                key, name, LIBSSH_VERSION_MAJOR, LIBSSH_VERSION_MINOR));
    }
    if (!contains(implemented, name)) return fail(ErrorCode::Usage, fmt::format("unsupported {}: {}", key, name));
  }
  return result;
}

// The comma is written only once `out` has content, so a left-out name leaves no stray separator:
// "curve25519-sha256", "ext-info-c", "ecdh-sha2-nistp256" without the extensions gives
// "curve25519-sha256,ecdh-sha2-nistp256". An empty list gives an empty string.
std::string join(const std::vector<std::string>& names, Names left_out = {}) {
  std::string out;
  for (const auto& name : names) {
    if (contains(left_out, name)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

AlgorithmPreferences default_algorithm_lists(std::span<const std::string> known, bool legacy, bool compression) {
  AlgorithmPreferences prefs;
  append(prefs.kex, kKex);
  if (legacy) append(prefs.kex, kLegacyKex);
  append(prefs.kex, kKexExtensions);
  // Two passes over kHostKey, matching names first and the rest second, reorder the table without
  // losing or repeating a name. With an RSA key on record the list starts rsa-sha2-512,
  // rsa-sha2-256, ssh-rsa, followed by ssh-ed25519 and the three ECDSA names in table order.
  for (auto name : kHostKey) {
    if (algorithm_for_known_key(name, known)) prefs.host_key.emplace_back(name);
  }
  for (auto name : kHostKey) {
    if (!algorithm_for_known_key(name, known)) prefs.host_key.emplace_back(name);
  }
  append(prefs.cipher, kCipher);
  if (legacy) append(prefs.cipher, kLegacyCipher);
  append(prefs.mac, kMac);
  if (legacy) append(prefs.mac, kLegacyMac);
  append(prefs.compression, compression ? Names(kCompressionOn) : Names(kCompressionOff));
  return prefs;
}

bool effective_compression(const Host& host, const Config& config) {
  return host.compression.value_or(config.compression);
}

// Starts from complete default lists and replaces only those that an expression names. Any failure
// returns at once, so a caller gets either a full set of preferences or an error.
Result<AlgorithmPreferences> build_algorithm_preferences(const Host& host, std::span<const std::string> known,
                                                         bool compression) {
  if (auto checked = check_host_config_errors(host); !checked) return fail(checked.error());
  // `working` carries the legacy names when the host asks for them and is what gets returned;
  // `start` does not. On a legacy host with only a "ciphers" expression, the cipher list is
  // rebuilt from the six modern names, while kex and mac keep their legacy tails.
  auto working = default_algorithm_lists(known, host.legacy_algos, compression);
  // Expressions edit the modern lists: legacy names come back only when named.
  const auto start = default_algorithm_lists(known, false, compression);

  for (const auto& [key, expression] : host.algorithms) {
    if (key == "ciphers") {
      auto list = evaluate(key, start.cipher, expression, kSupportedCipher, kLibsshCipher);
      if (!list) return fail(list.error());
      working.cipher = std::move(*list);
    } else if (key == "macs") {
      auto list = evaluate(key, start.mac, expression, kSupportedMac, kLibsshMac);
      if (!list) return fail(list.error());
      working.mac = std::move(*list);
    } else if (key == "kexalgorithms") {
      // The extensions are in neither kSupportedKex nor kLibsshKex, so evaluate would refuse the
      // list if they stayed in. They are put back after the expression has been applied.
      std::vector<std::string> methods;
      for (const auto& name : start.kex) {
        if (!contains(kKexExtensions, name)) methods.push_back(name);
      }
      auto list = evaluate(key, methods, expression, kSupportedKex, kLibsshKex, kKexLibsshLacks);
      if (!list) return fail(list.error());
      // The extension negotiation cannot be taken away by an expression.
      append(*list, kKexExtensions);
      working.kex = std::move(*list);
    } else if (key == "hostkeyalgorithms") {
      // Edits the list already ordered by the keys on record, which also serves as the set of
      // supported names, so the expression works on that ordering. The legacy flag does not touch
      // host keys, hence `working` and `start` agree here.
      auto list = apply_algorithm_expression(working.host_key, expression, working.host_key);
      if (!list) return fail(list.error());
      for (const auto& name : *list) {
        if (!contains(kHostKeyNames, name)) {
          return fail(ErrorCode::Usage, fmt::format("unsupported host key algorithm: {}", name));
        }
      }
      working.host_key = std::move(*list);
    } else {
      // Keys are compared exactly as spelled above. An unknown one fails the whole build instead
      // of being skipped, so a mistyped option cannot silently leave the defaults in force.
      return fail(ErrorCode::Usage, fmt::format("unsupported algorithm option: {}", key));
    }
  }
  return working;
}

SshClientConfig new_client_config(const Config& config, AlgorithmPreferences preferences) {
  SshClientConfig client;
  // Zero leaves the optional empty, which means no keepalive requests; it does not become an
  // interval of zero seconds.
  if (config.keepalive_secs > 0) client.keepalive_secs = config.keepalive_secs;
  client.preferences = std::move(preferences);
  return client;
}

Result<SshClientConfig> build_client_config(const Host& host, const Config& config, std::span<const std::string> known) {
  auto preferences = build_algorithm_preferences(host, known, effective_compression(host, config));
  if (!preferences) return fail(preferences.error());
  return new_client_config(config, std::move(*preferences));
}

LibsshAlgorithmOptions libssh_algorithm_options(const AlgorithmPreferences& preferences) {
  // The values fill LibsshAlgorithmOptions by position and all are strings, so a swapped pair
  // would still compile. Keep this order in step with the struct's fields. Only the kex list has
  // names to leave out.
  return {join(preferences.kex, kKexExtensions), join(preferences.host_key), join(preferences.cipher),
          join(preferences.mac), join(preferences.compression)};
}

Result<void> apply_client_config(ssh_session_struct* session, const SshClientConfig& config) {
  // Must live until the loop below has finished: the settings table stores raw pointers into these
  // strings.
  const auto lists = libssh_algorithm_options(config.preferences);
  struct Setting {
    std::string_view name;
    ssh_options_e option;
    const void* value;
  };
  // libssh reads these two options through a pointer, as a 64-bit and a 32-bit unsigned integer.
  // The local copies fix those widths; changing either type would make it read the wrong number of
  // bytes.
  const std::uint64_t rekey_data = config.rekey_data_bytes;
  const std::uint32_t rekey_time = config.rekey_time_secs;
  // SSH negotiates each direction separately, so ciphers, MACs and compression are set twice from
  // the same string to keep client-to-server and server-to-client alike.
  const Setting settings[] = {
      {"KEY_EXCHANGE", SSH_OPTIONS_KEY_EXCHANGE, lists.key_exchange.c_str()},
      {"HOSTKEYS", SSH_OPTIONS_HOSTKEYS, lists.host_keys.c_str()},
      {"CIPHERS_C_S", SSH_OPTIONS_CIPHERS_C_S, lists.ciphers.c_str()},
      {"CIPHERS_S_C", SSH_OPTIONS_CIPHERS_S_C, lists.ciphers.c_str()},
      {"HMAC_C_S", SSH_OPTIONS_HMAC_C_S, lists.macs.c_str()},
      {"HMAC_S_C", SSH_OPTIONS_HMAC_S_C, lists.macs.c_str()},
      {"COMPRESSION_C_S", SSH_OPTIONS_COMPRESSION_C_S, lists.compression.c_str()},
      {"COMPRESSION_S_C", SSH_OPTIONS_COMPRESSION_S_C, lists.compression.c_str()},
      {"REKEY_DATA", SSH_OPTIONS_REKEY_DATA, &rekey_data},
      {"REKEY_TIME", SSH_OPTIONS_REKEY_TIME, &rekey_time},
  };
  // Stops at the first option libssh rejects; options set before it stay on the session.
  for (const auto& s : settings) {
    if (ssh_options_set(session, s.option, s.value) != SSH_OK) {
      return fail(ErrorCode::Internal, fmt::format("ssh option {}: {}", s.name, ssh_get_error(session)));
    }
  }
  return {};
}

}  // namespace pelk
