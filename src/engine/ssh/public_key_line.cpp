/*
 * Builds, parses and fingerprints public-key lines, keeping no state between calls. Parsing cuts
 * the line into algorithm, Base64 text and comment, decodes the text, compares the name inside the
 * blob with the algorithm, and last has libssh decode the same text; the first step to fail ends
 * it. Formatting checks nothing and writes the blob as given.
 */
#include "engine/ssh/public_key_line.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <sodium.h>

#include <array>

#include "engine/ssh/ssh_wire.h"

namespace pelk {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The next run of non-space characters; `rest` keeps what follows it.
std::string_view next_field(std::string_view& rest) {
  // Trimming first means a line of white space alone yields an empty field, which the caller must
  // test for. The returned view points into the caller's text.
  rest = trim(rest);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  auto field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

std::string base64(std::span<const std::uint8_t> bytes, int variant) {
  // The encoded length counts an ending NUL, so the text is cut at it: a 32-byte digest without
  // padding needs 44 here and ends as 43 characters.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(text.find('\0'));
  return text;
}

Error bad_line(std::string_view cause) {
  return error_new(ErrorCode::Io, fmt::format("invalid public key line: {}", cause));
}

// Lets libssh decode keys of the kinds it knows, so a blob with a right name but damaged
// fields is refused too. Kinds it does not know are taken as they stand.
Result<void> check_with_libssh(const std::string& algorithm, const std::string& b64) {
  auto type = ssh_key_type_from_name(algorithm.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return {};
  ssh_key key = nullptr;
  int rc = ssh_pki_import_pubkey_base64(b64.c_str(), type, &key);
  // The key stays null when the import fails, and freeing null does nothing, so one call serves
  // both outcomes.
  ssh_key_free(key);
  if (rc != SSH_OK) return fail(bad_line(fmt::format("the {} key data does not decode", algorithm)));
  return {};
}

}  // namespace

std::string format_public_key_line(std::string_view algorithm, std::span<const std::uint8_t> blob,
                                   std::string_view comment) {
  std::string line = fmt::format("{} {}", algorithm, base64(blob, sodium_base64_VARIANT_ORIGINAL));
  if (!comment.empty()) fmt::format_to(std::back_inserter(line), " {}", comment);
  return line;
}

Result<PublicKeyLine> parse_public_key_line(std::string_view line) {
  std::string_view rest = line;
  PublicKeyLine parsed;
  parsed.algorithm = std::string(next_field(rest));
  std::string b64(next_field(rest));
  parsed.comment = std::string(trim(rest));
  if (parsed.algorithm.empty()) return fail(bad_line("empty"));
  if (b64.empty()) return fail(bad_line("no key data after the algorithm"));

  // Four Base64 characters give at most three bytes, so the text's own length is always room
  // enough; the real length is set after decoding.
  parsed.blob.resize(b64.size());
  std::size_t length = 0;
  // No characters are ignored and no end pointer is given, so anything left over after the Base64
  // is an error too.
  if (sodium_base642bin(parsed.blob.data(), parsed.blob.size(), b64.data(), b64.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(bad_line("the key data is not Base64"));
  }
  parsed.blob.resize(length);
  SshReader blob(parsed.blob);
  auto name = blob.text();
  // For kinds libssh does not know, this is the last check on the blob.
  if (!name || *name != parsed.algorithm) {
    return fail(bad_line(fmt::format("the key data is not a {} key", parsed.algorithm)));
  }
  if (auto checked = check_with_libssh(parsed.algorithm, b64); !checked) return fail(checked.error());
  return parsed;
}

std::string sha256_fingerprint(std::span<const std::uint8_t> blob) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), blob.data(), blob.size());
  return "SHA256:" + base64(digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

}  // namespace pelk
