// The check of a server's host key right after key exchange, before authentication: the key
// is looked up in the connection's known_hosts files and the host-key policy decides. A changed
// or revoked key, and under "strict" an unknown one, is refused; under "tofu" an unknown key is
// recorded in our own file and accepted. One our file cannot take is accepted for this connection
// only: the next connection finds it unknown again and says so again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/ssh/known_hosts.h"
#include "engine/ssh/public_key_line.h"
#include "store/config.h"
#include "store/host.h"

struct ssh_key_struct;

namespace pelk {

// What the check knows of one connection; built before the handshake.
struct HostKeyCheck {
  std::string host;  // the name in known_hosts: the host's host_key_alias, else its address
  KnownHostsFiles files;
  std::uint16_t port = 22;
  bool strict = false;
  // Host trust only wants to see the key: it is refused, and no file is read or written.
  bool capture_only = false;
};

// The check for a connection to `host`: its known_hosts files (ours first, then the host's,
// then ~/.ssh/known_hosts when the configuration allows), its lookup name and port, and the
// policy (the host's own when set, else the configuration's; only "strict" is strict).
HostKeyCheck build_host_key_check(const Host& host, const Config& config,
                                  const std::filesystem::path& own_known_hosts);

struct HostKeyOutcome {
  enum class Kind {
    TrustedOnFirstUse,  // unknown under tofu, accepted; `saved` says whether our file took it
    Changed,            // a recorded key of the same type differs: file, line
    UnknownStrict,      // unknown under strict
    Revoked,            // an "@revoked" entry holds it: file, line
    Unreadable,         // a known_hosts file exists but cannot be read: file, reason
    Damaged,            // a line for the host whose key cannot be read could decide: file, line
  };
  Kind kind = Kind::TrustedOnFirstUse;
  std::string fingerprint;  // the presented key's "SHA256:..." text
  std::string file;
  std::uint64_t line = 0;
  std::string reason;  // Unreadable: the read error's message
  bool saved = true;   // TrustedOnFirstUse: our own file took the key

  bool operator==(const HostKeyOutcome&) const = default;
};

struct HostKeyVerdict {
  bool accepted = false;
  // None when the key was on record (or in capture-only mode); otherwise what was found.
  std::optional<HostKeyOutcome> outcome;
};

// The check itself. Reads the files afresh each time and, for a first-seen key under tofu,
// appends it to our own file. Blocking file I/O: run it off the I/O threads.
HostKeyVerdict verify_server_host_key(const HostKeyCheck& check, const PublicKeyLine& presented);

// The key as the key exchange presented it (its type name and Base64 blob, as a known_hosts
// line holds them). A host certificate stands for the key it certifies, without its comment.
Result<PublicKeyLine> presented_host_key(std::string_view type, std::string_view base64);
Result<PublicKeyLine> presented_host_key(ssh_key_struct* key);

// For "*-cert-v01@openssh.com" keys, the plain key inside; other keys come back unchanged.
Result<PublicKeyLine> certified_public_key(const PublicKeyLine& key);

}  // namespace pelk
