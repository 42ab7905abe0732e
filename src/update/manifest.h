// The signed release manifest: the size cap, the Ed25519 envelope checked against the trusted
// keys before any payload member is believed, then the payload, file list and URL rules.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "update/manifest_records.h"

namespace pelk::update {

inline constexpr std::size_t kManifestMaxBytes = 65536;
inline constexpr std::uint64_t kMaxProgramFileSize = 1073741824;

enum class ManifestErrorKind : std::uint8_t {
  TooLarge, BadEnvelope, SignatureNotAccepted, BadPayload, UnknownSchema, WrongProduct, WrongChannel,
  WrongPlatform, Expired, MalformedVersion, BadFileList, RolloutOutOfRange, BadUrl, FileHostDiffers,
};

struct ManifestError {
  ManifestErrorKind kind;
  std::string detail;  // the carried value, as text
  std::string message() const;
  std::string_view code() const;  // "too-large", "bad-signature", ...
};

struct TrustedKey {
  std::string kid;
  std::string public_key;  // 32 bytes
};

struct ManifestContext {
  std::vector<TrustedKey> keys;
  std::string product = "pelk";
  std::string channel;
  std::string platform;
  std::string base_url;  // the channel folder, ending in "/"
  SystemTime now;
  bool allow_loopback_http = false;
};

struct ManifestFile {
  std::string name;
  std::string sha256;  // lower case
  std::string md5;     // lower case
  std::string url;
  std::uint64_t size = 0;
};

struct VerifiedManifest {
  Payload payload;
  std::vector<ManifestFile> files;
  std::string bundle;
  SystemTime issued_at;
  SystemTime expires_at;
};

template <class T>
using ManifestResult = std::expected<T, ManifestError>;

ManifestResult<VerifiedManifest> parse_manifest(std::string_view body, const ManifestContext& ctx);
// The decoded payload bytes once one signature by a trusted key verifies over them.
ManifestResult<std::string> verify_envelope(std::string_view body, const std::vector<TrustedKey>& keys);
ManifestResult<std::vector<ManifestFile>> check_manifest_files(const std::vector<FileEntry>& files,
                                                               std::string_view base_url, bool allow_loopback_http);

// The program files the updater ever replaces, backs up or hashes, in this order, under the
// names this system gives programs: a release names them as they sit in the program folder.
#ifdef _WIN32
inline constexpr std::string_view kProgramFiles[] = {"pelk.exe", "kob.exe", "pelk-desktop.exe"};
#else
inline constexpr std::string_view kProgramFiles[] = {"pelk", "kob", "pelk-desktop"};
#endif
inline constexpr std::string_view kMainProgram = kProgramFiles[0];
// A release holding the desktop program keeps its backups until a later run: the desktop
// program's own switch to the new files comes later.
inline constexpr std::string_view kDesktopProgram = kProgramFiles[2];

}  // namespace pelk::update
