// OpenSSH public-key lines ("ssh-ed25519 AAAA... comment") and SHA-256 key fingerprints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

struct PublicKeyLine {
  std::string algorithm;  // the line's algorithm text, which the blob's own name matches
  std::vector<std::uint8_t> blob;
  std::string comment;  // may be empty; may hold spaces
};

// "{algorithm} {Base64 blob} {comment}" (no line end).
std::string format_public_key_line(std::string_view algorithm, std::span<const std::uint8_t> blob,
                                   std::string_view comment);

// Parses one line (surrounding white space ignored). The blob must be Base64 whose first wire
// string names the line's algorithm; keys of kinds libssh knows must also decode as such keys.
// Fails with IO carrying the cause alone ("invalid public key line: ...").
Result<PublicKeyLine> parse_public_key_line(std::string_view line);

// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest, as `ssh-keygen -l` prints it.
std::string sha256_fingerprint(std::span<const std::uint8_t> blob);

}  // namespace pelk
