// The SSH agent protocol as this program speaks it: length-prefixed messages, the identity
// list and the signing request (draft-miller-ssh-agent). Pure encoding, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelk::agent {

inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;

// Bigger messages are refused: no identity list or signature comes near it.
inline constexpr std::uint32_t kMaxMessage = 256 * 1024;

struct Identity {
  std::vector<std::uint8_t> blob;  // the public key or certificate, wire-encoded
  std::string comment;
  bool operator==(const Identity&) const = default;
};

// A message body (type byte first) with its length in front.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> identities_answer(const std::vector<Identity>& identities);

// The identities of an IDENTITIES_ANSWER body (type byte first). IO when it does not decode.
Result<std::vector<Identity>> parse_identities_answer(std::span<const std::uint8_t> body);

// The key blob a SIGN_REQUEST body (type byte first) asks a signature of; none if malformed.
std::optional<std::vector<std::uint8_t>> sign_request_key(std::span<const std::uint8_t> body);

// The key an identity is offered as: the identity itself, or for a certificate the plain key it
// certifies (with an empty comment). IO when a certificate does not decode.
Result<Identity> offered_key(const Identity& identity);

}  // namespace pelk::agent
