/*
 * Gives bytes, stamps and file contents one fixed text form, so that releases can be compared and
 * named by plain string comparison. The decoder checks itself against the encoder, the release
 * order relies on the stamp check, and the SHA-256 functions all finish in the same hexadecimal
 * writer. No function keeps state between calls.
 */
#include "update/release_codec.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <sodium.h>

#include "core/text/ascii_case.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk::update {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// An empty text passes, so a caller has to check the length itself, as is_build_stamp does first.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text must already have passed digits(); the callers here give at most four characters, far
// from overflowing an int.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::optional<std::string> decode_base64url_canonical(std::string_view text) {
  // A group of four characters holds three bytes. One character left over has only 6 bits, too few
  // for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // "TQ" gives 19 and 16, joined to 1232 in 12 bits: shifting right by 4 yields 77, the byte
    // "M", and the 4 bits left are zero. "TR" would leave a 1 there and is turned down below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits carry no data and must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (encode_base64url(out) != text) return std::nullopt;
  return out;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits drop off the top of the unsigned accumulator harmlessly, since only the lowest
    // pending bits are read.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The last bits are moved to the top of a final sextet and filled with zeros: "M" leaves the
  // bits 01, which become 010000, or 16, written as "Q".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

bool is_build_stamp(std::string_view t) {
  // The length is tested first because it makes t[8] and all the fixed cuts below valid.
  if (t.size() != 15 || t[8] != '.' || !digits(t.substr(0, 8)) || !digits(t.substr(9))) return false;
  int year = number(t.substr(0, 4)), month = number(t.substr(4, 2)), day = number(t.substr(6, 2));
  int hour = number(t.substr(9, 2)), minute = number(t.substr(11, 2)), second = number(t.substr(13, 2));
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return false;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month was checked above, so the index stays within 0 to 11. February has 29 days in 2000
  // and 2024, but 28 in 1900.
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days;
}

bool is_newer_release(const ReleaseId& candidate, const ReleaseId& reference) {
  if (!is_build_stamp(candidate.stamp) || !is_build_stamp(reference.stamp)) return false;
  if (candidate.epoch != reference.epoch) return candidate.epoch > reference.epoch;
  // Valid stamps have equal width and run from year to second, so text order is time order:
  // "20240131.235959" sorts before "20240201.000000".
  return candidate.stamp > reference.stamp;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower(out, sizeof out);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto file = FileHandle::open(path, FileOpenMode{.read = true});
  if (!file) return fail(ErrorCode::Io, fmt::format("open {}: {}", path_utf8(path), file.error().message));
  return sha256_open_file_hex(*file, path);
}

Result<std::string> sha256_open_file_hex(FileHandle& file, const std::filesystem::path& path) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    // The offset is passed along with each read and grows by what was really read, so a short read
    // loses nothing; a count of zero ends the loop.
    auto n = file.read_at(buf.data(), buf.size(), offset);
    if (!n) return fail(ErrorCode::Io, fmt::format("read {}: {}", path_utf8(path), n.error().message));
    if (*n == 0) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), *n);
    offset += *n;
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return hex_lower(out, sizeof out);
}

std::string release_bundle_digest(std::vector<NamedDigest> files) {
  // The order in which the caller lists the files must not change the digest, so equal names are
  // ordered by their digests too. The list is a copy, and the caller's own stays unsorted.
  std::sort(files.begin(), files.end(), [](const NamedDigest& a, const NamedDigest& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.sha256 < b.sha256;
  });
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (const auto& f : files) {
    const std::string digest = ascii_lower(f.sha256);
    std::string chunk = f.name;
    // The zero byte marks where the name ends; without it, characters could move between name and
    // digest and still hash alike.
    chunk += '\0';
    chunk += digest;
    chunk += '\n';
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return hex_lower(out, sizeof out);
}

}  // namespace pelk::update
