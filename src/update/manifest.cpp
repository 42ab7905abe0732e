/*
 * Turns the bytes of a fetched manifest into a VerifiedManifest, or into the first ManifestError
 * met. parse_manifest drives the run: size cap, signature, payload fields, dates, then the file
 * list, and last the bundle digest over the accepted files. The payload is parsed from the very
 * bytes that verify_envelope hands back, so nothing outside the signature reaches the result. No
 * state is shared between calls; the keys, the clock and the expected product, channel and
 * platform all come in through the context.
 */
#include "update/manifest.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "core/json/schema.h"
#include "core/text/ascii_case.h"
#include "update/release_codec.h"
#include "update/url.h"

namespace pelk::update {
namespace {

ManifestError err(ManifestErrorKind k, std::string detail = {}) { return ManifestError{k, std::move(detail)}; }

// Takes either case; check_manifest_files stores the digests lowered afterwards. A SHA-256 is 32
// bytes at two digits each, hence 64, and an MD5 is 16 bytes, hence 32.
bool hex_of(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "%Y-%m-%dT%H:%M:%SZ" exactly: no fraction, no other offset.
std::optional<SystemTime> parse_manifest_time(std::string_view t) {
  // The length is tested first, so the fixed indexes below stay inside the view. A fraction or an
  // offset such as +00:00 makes the text longer than 20 characters and fails here; the digits
  // themselves are left to parse_rfc3339.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  return parse_rfc3339(t);
}

bool verify_one(const SignatureEntry& s, const std::vector<TrustedKey>& keys, std::string_view payload) {
  // The kid only selects which key to try, and the first entry with that kid is the one used.
  auto key = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.kid == s.kid; });
  // libsodium takes bare pointers and reads fixed lengths, so the key here and the signature below
  // must have their exact sizes before either is passed on.
  if (key == keys.end() || key->public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto sig = decode_base64url_canonical(s.sig);
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  const auto* pk = reinterpret_cast<const unsigned char*>(key->public_key.data());
  if (crypto_core_ed25519_is_valid_point(pk) != 1) return false;
  // libsodium's verifier is the strict one: S below the order, no small-order R or key.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), pk) == 0;
}

}  // namespace

std::string ManifestError::message() const {
  switch (kind) {
    case ManifestErrorKind::TooLarge: return fmt::format("manifest larger than {} bytes", kManifestMaxBytes);
    case ManifestErrorKind::BadEnvelope: return fmt::format("bad envelope: {}", detail);
    case ManifestErrorKind::SignatureNotAccepted: return fmt::format("signature not accepted: {}", detail);
    case ManifestErrorKind::BadPayload: return fmt::format("bad payload: {}", detail);
    case ManifestErrorKind::UnknownSchema: return fmt::format("unknown schema {}", detail);
    case ManifestErrorKind::WrongProduct: return fmt::format("manifest is for product '{}'", detail);
    case ManifestErrorKind::WrongChannel: return fmt::format("manifest is for channel '{}'", detail);
    case ManifestErrorKind::WrongPlatform: return fmt::format("manifest is for platform '{}'", detail);
    case ManifestErrorKind::Expired: return fmt::format("manifest expired at {}", detail);
    case ManifestErrorKind::MalformedVersion: return fmt::format("malformed version '{}'", detail);
    case ManifestErrorKind::BadFileList: return fmt::format("bad file list: {}", detail);
    case ManifestErrorKind::RolloutOutOfRange: return fmt::format("rollout {} out of range", detail);
    case ManifestErrorKind::BadUrl: return fmt::format("bad url: {}", detail);
    case ManifestErrorKind::FileHostDiffers: return fmt::format("file host {} differs from the channel", detail);
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return "manifest refused";
}

std::string_view ManifestError::code() const {
  // Indexed by the enumerator's value, so the order must follow ManifestErrorKind exactly:
  // WrongPlatform is 7 and gives "target". A kind added in the middle of the enum needs its code
  // at the same place here.
  static constexpr std::array<std::string_view, 14> kCodes{
      "too-large", "bad-envelope", "bad-signature", "bad-payload", "schema", "product", "channel",
      "target", "expired", "bad-version", "bad-files", "bad-rollout", "bad-url", "host-mismatch"};
  return kCodes[static_cast<std::size_t>(kind)];
}

ManifestResult<std::string> verify_envelope(std::string_view body, const std::vector<TrustedKey>& keys) {
  auto envelope = from_json_text<ManifestEnvelope>(body);
  if (!envelope) return std::unexpected(err(ManifestErrorKind::BadEnvelope, envelope.error().text()));
  // The signature covers the decoded bytes, not their base64url text.
  auto payload = decode_base64url_canonical(envelope->signed_payload);
  if (!payload) return std::unexpected(err(ManifestErrorKind::BadEnvelope, "signed is not canonical base64url"));
  if (envelope->signatures.empty()) return std::unexpected(err(ManifestErrorKind::SignatureNotAccepted, "no signatures"));
  // One good signature is enough. An entry with an unknown kid or a malformed signature is passed
  // over, not treated as an error, so a manifest may also carry signatures by keys that are not in
  // this list.
  for (const auto& s : envelope->signatures) {
    if (verify_one(s, keys, *payload)) return std::move(*payload);
  }
  return std::unexpected(err(ManifestErrorKind::SignatureNotAccepted, "no valid signature from a known key"));
}

ManifestResult<std::vector<ManifestFile>> check_manifest_files(const std::vector<FileEntry>& files,
                                                               std::string_view base_url, bool allow_loopback_http) {
  using K = ManifestErrorKind;
  // Three is the number of names in kProgramFiles; with unknown and repeated names refused below,
  // a longer list could not pass anyway.
  if (files.empty() || files.size() > 3) return std::unexpected(err(K::BadFileList, fmt::format("{} entries", files.size())));
  if (std::none_of(files.begin(), files.end(), [](const FileEntry& f) { return f.name == kMainProgram; })) {
    return std::unexpected(err(K::BadFileList, fmt::format("{} missing", kMainProgram)));
  }
  std::vector<ManifestFile> out;
  for (const auto& f : files) {
    if (std::find(std::begin(kProgramFiles), std::end(kProgramFiles), f.name) == std::end(kProgramFiles)) {
      return std::unexpected(err(K::BadFileList, fmt::format("unknown file '{}'", f.name)));
    }
    // `out` holds the entries accepted so far, so the second of two equal names is the one
    // refused.
    if (std::any_of(out.begin(), out.end(), [&](const ManifestFile& m) { return m.name == f.name; })) {
      return std::unexpected(err(K::BadFileList, fmt::format("duplicate '{}'", f.name)));
    }
    // Must come before the URL is built, since the MD5 becomes part of a file name there.
    if (!hex_of(f.sha256, 64) || !hex_of(f.md5, 32)) {
      return std::unexpected(err(K::BadFileList, fmt::format("hash shape of '{}'", f.name)));
    }
    if (f.size < 1 || f.size > kMaxProgramFileSize) {
      return std::unexpected(err(K::BadFileList, fmt::format("size {} of '{}'", f.size, f.name)));
    }
    UrlResult parsed;
    if (f.url) {
      parsed = parse_absolute_url(*f.url);
      if (!parsed.url) return std::unexpected(err(K::BadUrl, fmt::format("{}: {}", *f.url, parsed.error)));
    } else {
      // Without a url of its own, a file lies in the channel folder under its lowered MD5: a
      // digest starting "AB12" is fetched from a name starting "ab12" and ending ".dat". The base
      // must end in "/", or resolving would replace its last segment.
      parsed = resolve_url(base_url, fmt::format("{}.dat", ascii_lower(f.md5)));
      if (!parsed.url) return std::unexpected(err(K::BadUrl, parsed.error));
    }
    const auto& url = *parsed.url;
    // These three checks apply to given and derived URLs alike.
    if (!is_channel_scheme(url, allow_loopback_http)) return std::unexpected(err(K::BadUrl, fmt::format("scheme {}", url.scheme)));
    if (url.has_credentials) return std::unexpected(err(K::BadUrl, "credentials in url"));
    if (!same_https_origin(url.text, base_url, allow_loopback_http)) return std::unexpected(err(K::FileHostDiffers, url.host));
    out.push_back(ManifestFile{f.name, ascii_lower(f.sha256), ascii_lower(f.md5), url.text, f.size});
  }
  return out;
}

ManifestResult<VerifiedManifest> parse_manifest(std::string_view body, const ManifestContext& ctx) {
  using K = ManifestErrorKind;
  if (body.size() > kManifestMaxBytes) return std::unexpected(err(K::TooLarge));
  auto payload_bytes = verify_envelope(body, ctx.keys);
  if (!payload_bytes) return std::unexpected(payload_bytes.error());
  // Nothing below is believed before the signature above has verified.
  auto payload = from_json_text<Payload>(*payload_bytes);
  if (!payload) return std::unexpected(err(K::BadPayload, payload.error().text()));
  auto& p = *payload;
  // The field is read as 16 bits, so 256 and above can arrive here. 300 is refused as a bad
  // payload, 101 to 255 get RolloutOutOfRange further down, and 100 passes.
  if (p.rollout > 255) {
    return std::unexpected(err(K::BadPayload, fmt::format("invalid value: integer `{}`, expected u8", p.rollout)));
  }
  if (p.schema != 1) return std::unexpected(err(K::UnknownSchema, std::to_string(p.schema)));
  if (p.product != ctx.product) return std::unexpected(err(K::WrongProduct, p.product));
  if (p.channel != ctx.channel) return std::unexpected(err(K::WrongChannel, p.channel));
  if (p.target != ctx.platform) return std::unexpected(err(K::WrongPlatform, p.target));
  auto issued = parse_manifest_time(p.issued);
  if (!issued) return std::unexpected(err(K::BadPayload, fmt::format("issued '{}'", p.issued)));
  auto expires = parse_manifest_time(p.expires);
  if (!expires) return std::unexpected(err(K::BadPayload, fmt::format("expires '{}'", p.expires)));
  // One day of leeway: a manifest that expires at noon is still accepted at noon the next day and
  // refused a second later.
  if (ctx.now > *expires + std::chrono::seconds(86400)) return std::unexpected(err(K::Expired, p.expires));
  if (!is_build_stamp(p.version)) return std::unexpected(err(K::MalformedVersion, p.version));
  if (p.rollout > 100) return std::unexpected(err(K::RolloutOutOfRange, std::to_string(p.rollout)));
  auto files = check_manifest_files(p.files, ctx.base_url, ctx.allow_loopback_http);
  if (!files) return std::unexpected(files.error());
  std::vector<NamedDigest> pairs;
  // The digests are already lowered, so the case used in the manifest does not change the bundle.
  for (const auto& f : *files) pairs.push_back({f.name, f.sha256});
  VerifiedManifest m;
  m.bundle = release_bundle_digest(std::move(pairs));
  m.files = std::move(*files);
  m.issued_at = *issued;
  m.expires_at = *expires;
  // Moved last, because the checks and error texts above still read `p`. The payload keeps its
  // file entries as they were signed, while m.files holds the lowered digests and final URLs.
  m.payload = std::move(p);
  return m;
}

}  // namespace pelk::update
