// The small pure rules of the update channel: canonical unpadded Base64url, build stamps and the
// newer-than order of releases, SHA-256 texts and the bundle digest that names a release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/file_handle.h"

namespace pelk::update {

// Unpadded URL-safe Base64; nothing unless the text is the one canonical encoding of its bytes.
std::optional<std::string> decode_base64url_canonical(std::string_view text);
std::string encode_base64url(std::string_view bytes);

// "YYYYMMDD.HHMMSS" naming a real date and time (second 60 allowed).
bool is_build_stamp(std::string_view text);

struct ReleaseId {
  std::uint32_t epoch = 0;
  std::string stamp;
};
// The epoch decides first, then the stamp byte by byte; invalid stamps are never newer.
bool is_newer_release(const ReleaseId& candidate, const ReleaseId& reference);

// Bytes as lower-case hexadecimal, high half first.
std::string hex_lower(const unsigned char* bytes, std::size_t n);
std::string sha256_hex(std::string_view bytes);
// The file's SHA-256 as 64 lower-case hexadecimal digits, read 1 MiB at a time.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same over a file already open for reading (from its start); `path` names it in errors.
Result<std::string> sha256_open_file_hex(FileHandle& file, const std::filesystem::path& path);

struct NamedDigest {
  std::string name;
  std::string sha256;
};
// SHA-256 over the (name, digest) pairs sorted by name then digest: name, 0x00, the digest in
// lower case, 0x0A each. The same rule serves the manifest and the files on disk.
std::string release_bundle_digest(std::vector<NamedDigest> files);

}  // namespace pelk::update
