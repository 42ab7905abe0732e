// The records of the signed release manifest as they travel: the envelope with its signatures,
// the payload with its program files and release notes. Read with the JSON kit's record readers,
// so a malformed record fails with "missing field `x`"-style messages and their positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/schema_fwd.h"

namespace pelk::update {

struct SignatureEntry {
  std::string kid;
  std::string sig;
  bool operator==(const SignatureEntry&) const = default;
};

struct FileEntry {
  std::string name;
  std::string sha256;
  std::string md5;
  std::uint64_t size = 0;
  std::optional<std::string> url;
  bool operator==(const FileEntry&) const = default;
};

struct Notes {
  std::vector<std::string> en;
  std::vector<std::string> zh;
  bool operator==(const Notes&) const = default;
};

struct ManifestEnvelope {
  std::string signed_payload;  // "signed"
  std::vector<SignatureEntry> signatures;
};

struct Payload {
  std::uint32_t schema = 0;
  std::string product;
  std::string channel;
  std::string target;
  std::uint32_t epoch = 0;
  std::string version;
  std::string display;
  std::string issued;
  std::string expires;
  std::uint16_t rollout = 0;  // a u8 on the wire; values above 255 are refused after reading
  bool paused = false;
  std::vector<FileEntry> files;
  Notes notes;
};

}  // namespace pelk::update

namespace pelk {
const JsonRecordSchema<update::SignatureEntry>& json_schema_of(std::type_identity<update::SignatureEntry>);
const JsonRecordSchema<update::FileEntry>& json_schema_of(std::type_identity<update::FileEntry>);
const JsonRecordSchema<update::Notes>& json_schema_of(std::type_identity<update::Notes>);
const JsonRecordSchema<update::ManifestEnvelope>& json_schema_of(std::type_identity<update::ManifestEnvelope>);
const JsonRecordSchema<update::Payload>& json_schema_of(std::type_identity<update::Payload>);
}  // namespace pelk
