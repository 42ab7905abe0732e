// Which algorithms a connection offers, and the client settings handed to libssh: modern
// defaults, the old SHA-1/CBC set only for hosts with `legacy_algos`, and the host's own
// OpenSSH-style list expressions (kexalgorithms, ciphers, macs, hostkeyalgorithms).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/config.h"
#include "store/host.h"

struct ssh_session_struct;

namespace pelk {

// Five lists, most preferred first. `kex` ends with the extension pseudo-algorithms
// (ext-info, strict key exchange), which libssh adds by itself.
struct AlgorithmPreferences {
  std::vector<std::string> kex;
  std::vector<std::string> host_key;
  std::vector<std::string> cipher;
  std::vector<std::string> mac;
  std::vector<std::string> compression;

  bool operator==(const AlgorithmPreferences&) const = default;
};

// The built-in lists. Host-key algorithms of the key types on record for the host (`known`,
// as known_host_key_types gives them) move to the front, so a known key is asked for first.
AlgorithmPreferences default_algorithm_lists(std::span<const std::string> known, bool legacy, bool compression);

// The host's compression when set, else the configuration's.
bool effective_compression(const Host& host, const Config& config);

// The built-in lists edited by the host's `algorithms` expressions (taken in key order; the
// first failure wins). Fails with the host's configuration error, or USAGE "unsupported
// algorithm option: {key}", the expression errors, "unsupported {key}: {name}" for a name
// libssh does not implement, "unsupported host key algorithm: {name}".
Result<AlgorithmPreferences> build_algorithm_preferences(const Host& host, std::span<const std::string> known,
                                                         bool compression);

// The client configuration of one connection.
struct SshClientConfig {
  std::uint64_t rekey_data_bytes = 1ull << 30;
  std::uint32_t rekey_time_secs = 3600;
  std::uint32_t channel_window_bytes = 2097152;
  std::uint32_t max_packet_bytes = 32768;
  std::uint32_t channel_buffer_messages = 100;
  std::optional<std::uint64_t> keepalive_secs;  // none: no keepalive requests
  std::uint32_t keepalive_count_max = 3;
  std::uint32_t dh_group_min_bits = 3072, dh_group_preferred_bits = 8192, dh_group_max_bits = 8192;
  AlgorithmPreferences preferences;
};

SshClientConfig new_client_config(const Config& config, AlgorithmPreferences preferences);

// The whole step for one connection: the host's preferences (with its effective compression)
// and the client configuration around them. `known` is known_host_key_types of the host.
Result<SshClientConfig> build_client_config(const Host& host, const Config& config, std::span<const std::string> known);

// The preferences as libssh's comma-separated option values (pseudo-algorithms left out).
struct LibsshAlgorithmOptions {
  std::string key_exchange;  // SSH_OPTIONS_KEY_EXCHANGE
  std::string host_keys;     // SSH_OPTIONS_HOSTKEYS
  std::string ciphers;       // SSH_OPTIONS_CIPHERS_C_S and _S_C
  std::string macs;          // SSH_OPTIONS_HMAC_C_S and _S_C
  std::string compression;   // SSH_OPTIONS_COMPRESSION_C_S and _S_C
};
LibsshAlgorithmOptions libssh_algorithm_options(const AlgorithmPreferences& preferences);

// Sets the algorithm lists and re-key limits on a session that has not connected yet.
// libssh has no setting for the window, packet and group-exchange sizes; the keepalive is
// the connection's own. Fails with INTERNAL "ssh option {name}: {libssh text}".
Result<void> apply_client_config(ssh_session_struct* session, const SshClientConfig& config);

}  // namespace pelk
