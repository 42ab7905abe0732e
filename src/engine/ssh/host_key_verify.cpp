/*
 * Reduces a server's key to a plain type and blob, and decides from known_hosts and the policy
 * whether to accept it. Both presented_host_key overloads end in certified_public_key, so a
 * certificate is looked up under the key inside it. build_host_key_check gathers the inputs that
 * verify_server_host_key works from. Nothing is kept in memory between checks: what one accepts on
 * first use, the next learns from the file.
 */
#include "engine/ssh/host_key_verify.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/ssh/ssh_wire.h"

namespace pelk {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// How many wire strings of the certified key follow the nonce, by the plain key's type.
struct CertShape {
  std::string_view type;
  int fields;
};
// Only the number of strings matters, since they are copied without being interpreted. A base type
// that is not listed makes its certificate fail as one that does not decode.
constexpr std::array<CertShape, 8> kCertShapes{{
    {"ssh-ed25519", 1},  // public key
    {"ecdsa-sha2-nistp256", 2},  // curve, point
    {"ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521", 2},
    {"ssh-rsa", 2},  // e, n
    {"ssh-dss", 4},  // p, q, g, y
    {"sk-ecdsa-sha2-nistp256@openssh.com", 3},  // curve, point, application
    {"sk-ssh-ed25519@openssh.com", 2},  // public key, application
}};

Error bad_certificate(std::string_view type) {
  return error_new(ErrorCode::Connect, fmt::format("host certificate of type {} does not decode", type));
}

}  // namespace

HostKeyCheck build_host_key_check(const Host& host, const Config& config,
                                  const std::filesystem::path& own_known_hosts) {
  HostKeyCheck check;
  // The alias replaces the address for the lookup and for a newly recorded line alike, so both use
  // the same name.
  check.host = host.host_key_alias.value_or(host.host);
  check.files = known_hosts_path(own_known_hosts, host.known_hosts_files, config.use_system_known_hosts);
  check.port = host.port;
  check.strict = host.host_key_policy.value_or(config.host_key_policy) == "strict";
  return check;
}

HostKeyVerdict verify_server_host_key(const HostKeyCheck& check, const PublicKeyLine& presented) {
  // Refused with no outcome, just as a known key is accepted with none. Callers must therefore
  // read `accepted` and not infer it from a missing outcome.
  if (check.capture_only) return {false, std::nullopt};
  using Kind = HostKeyOutcome::Kind;
  HostKeyOutcome outcome;
  outcome.fingerprint = sha256_fingerprint(presented.blob);

  auto status = find_known_host_key(check.files, check.host, check.port, presented);
  switch (status.kind) {
    case KnownHostStatus::Kind::Known: return {true, std::nullopt};
    // These findings, and the two below, refuse the key under tofu as well; the policy is
    // consulted only for an unknown key.
    case KnownHostStatus::Kind::Changed:
    case KnownHostStatus::Kind::Revoked:
      outcome.kind = status.kind == KnownHostStatus::Kind::Changed ? Kind::Changed : Kind::Revoked;
      outcome.file = status.file;
      outcome.line = status.line;
      return {false, std::move(outcome)};
    // A file that cannot be read might hold a different or revoked key for this host, so it must
    // not pass for "unknown", which tofu would accept.
    case KnownHostStatus::Kind::Unreadable:
      outcome.kind = Kind::Unreadable;
      outcome.file = status.file;
      outcome.reason = status.reason;
      return {false, std::move(outcome)};
    case KnownHostStatus::Kind::Damaged:
      outcome.kind = Kind::Damaged;
      outcome.file = status.file;
      outcome.line = status.line;
      return {false, std::move(outcome)};
    case KnownHostStatus::Kind::Unknown: break;
  }
  if (check.strict) {
    outcome.kind = Kind::UnknownStrict;
    return {false, std::move(outcome)};
  }
  // A key our file cannot take is still this connection's to use: nothing on record speaks
  // against it, and the notice tells that it was not saved.
  outcome.kind = Kind::TrustedOnFirstUse;
  // The append result only sets `saved`; the verdict stays accepted either way.
  outcome.saved = append_known_host(check.files, check.host, check.port, presented).has_value();
  return {true, std::move(outcome)};
}

Result<PublicKeyLine> certified_public_key(const PublicKeyLine& key) {
  if (!key.algorithm.ends_with(kCertSuffix)) return key;
  auto base = std::string_view(key.algorithm).substr(0, key.algorithm.size() - kCertSuffix.size());
  auto shape = std::find_if(kCertShapes.begin(), kCertShapes.end(), [&](const auto& s) { return s.type == base; });
  if (shape == kCertShapes.end()) return fail(bad_certificate(key.algorithm));

  SshReader in(key.blob);
  auto name = in.text();
  auto nonce = in.string();
  // The type named inside the blob must equal the outer one, or the field count would be chosen
  // for a different layout.
  if (!name || *name != key.algorithm || !nonce) return fail(bad_certificate(key.algorithm));
  PublicKeyLine plain{std::string(base), {}, {}};
  SshWriter out(plain.blob);
  out.string(base);
  for (int i = 0; i < shape->fields; ++i) {
    auto field = in.string();
    if (!field) return fail(bad_certificate(key.algorithm));
    out.string(*field);
  }
  return plain;
}

// Joins the two parts into a line so that the ordinary public key parser does the decoding and
// reports bad input.
Result<PublicKeyLine> presented_host_key(std::string_view type, std::string_view base64) {
  auto parsed = parse_public_key_line(fmt::format("{} {}", type, base64));
  if (!parsed) return fail(ErrorCode::Connect, fmt::format("server host key: {}", parsed.error().message));
  parsed->comment.clear();
  return certified_public_key(*parsed);
}

Result<PublicKeyLine> presented_host_key(ssh_key_struct* key) {
  char* b64 = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) {
    return fail(ErrorCode::Connect, "server host key: cannot be encoded");
  }
  // libssh allocated the text, so it is copied before being released with libssh's own function.
  // The key itself stays the caller's.
  std::string text(b64);
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  return presented_host_key(type ? type : "", text);
}

}  // namespace pelk
