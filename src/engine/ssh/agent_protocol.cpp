/*
 * Encodes and decodes SSH agent message bodies over SshWriter and SshReader, keeping no state
 * between calls. A body starts with its type byte, which both decoders check before reading
 * further. Malformed input becomes an error or an empty optional, not a partial result.
 */
#include "engine/ssh/agent_protocol.h"

#include "engine/ssh/host_key_verify.h"
#include "engine/ssh/ssh_wire.h"

namespace pelk::agent {

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  SshWriter w(out);
  w.string(body);
  return out;
}

std::vector<std::uint8_t> identities_answer(const std::vector<Identity>& identities) {
  std::vector<std::uint8_t> body{kIdentitiesAnswer};
  SshWriter w(body);
  w.u32(static_cast<std::uint32_t>(identities.size()));
  for (const auto& id : identities) {
    w.string(id.blob);
    w.string(id.comment);
  }
  return frame(body);
}

Result<std::vector<Identity>> parse_identities_answer(std::span<const std::uint8_t> body) {
  auto bad = [] { return fail(ErrorCode::Io, "ssh-agent: unreadable identity list"); };
  if (body.empty() || body[0] != kIdentitiesAnswer) return bad();
  SshReader r(body.subspan(1));
  auto count = r.u32();
  if (!count) return bad();
  std::vector<Identity> out;
  // The count comes from the message and nothing is allocated from it: a count larger than the
  // entries present fails at the first missing string.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.string();
    auto comment = r.text();
    if (!blob || !comment) return bad();
    out.push_back(Identity{{blob->begin(), blob->end()}, std::string(*comment)});
  }
  return out;
}

// Reads only the first string after the type byte; whatever follows the key blob is left unread.
std::optional<std::vector<std::uint8_t>> sign_request_key(std::span<const std::uint8_t> body) {
  if (body.empty() || body[0] != kSignRequest) return std::nullopt;
  SshReader r(body.subspan(1));
  auto blob = r.string();
  if (!blob) return std::nullopt;
  return std::vector<std::uint8_t>(blob->begin(), blob->end());
}

Result<Identity> offered_key(const Identity& identity) {
  SshReader r(identity.blob);
  auto type = r.text();
  if (!type) return fail(ErrorCode::Io, "ssh-agent: an identity without a key type");
  PublicKeyLine line{std::string(*type), identity.blob, identity.comment};
  auto plain = certified_public_key(line);
  if (!plain) return fail(ErrorCode::Io, plain.error().message);
  // An unchanged algorithm means the identity was no certificate, so it goes back whole, comment
  // included.
  if (plain->algorithm == line.algorithm) return identity;
  return Identity{std::move(plain->blob), std::string()};
}

}  // namespace pelk::agent
