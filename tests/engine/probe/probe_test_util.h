// What the probe tests share: the SHA-256 that pins a remote script byte for byte, and status
// sections built from (name, text) pairs.
#pragma once

#include <sodium.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "engine/probe/status_sections.h"

namespace pelk::test {

inline std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

inline StatusSections sections(std::initializer_list<std::pair<std::string, std::string>> parts) {
  StatusSections s;
  for (const auto& [name, text] : parts) s.sections[name] = text;
  return s;
}

}  // namespace pelk::test
