// What the key commands print for one managed key; kept in core so the key store and the JSON writers
// share one type.
#pragma once

#include <string>

namespace pelk {

struct KeyInfo {
  std::string name;
  std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string fingerprint;  // "SHA256:..." of the public key blob
  std::string public_key;   // the public-key file's text, trimmed (comment included)
  std::string path;         // the private-key file

  bool operator==(const KeyInfo&) const = default;
};

}  // namespace pelk
