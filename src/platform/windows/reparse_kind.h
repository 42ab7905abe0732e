// How the local side of a copy reads Windows reparse points, kept free of system calls so the
// rules can be checked anywhere. A reparse point whose tag is a name surrogate (bit 29: symbolic
// links, directory junctions) stands for another name and counts as a link; any other reparse
// point (a cloud placeholder, a deduplicated file) is the file or folder it looks like, and
// nothing is ever Other. A link's text comes from the reparse data FSCTL_GET_REPARSE_POINT gives.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_status.h"

namespace pelk::win {

inline constexpr std::uint32_t kAttributeDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr std::uint32_t kNameSurrogateBit = 0x20000000;  // IsReparseTagNameSurrogate
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;     // IO_REPARSE_TAG_MOUNT_POINT
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;        // IO_REPARSE_TAG_SYMLINK

inline FileKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & kAttributeReparsePoint) && (reparse_tag & kNameSurrogateBit)) return FileKind::Symlink;
  if (attributes & kAttributeDirectory) return FileKind::Directory;
  return FileKind::Regular;
}

// The text of a symbolic link or junction from its reparse data (the layout of the driver kit's
// REPARSE_DATA_BUFFER: tag, data length, reserved, then the substitute and print names' offsets
// and lengths in bytes, a flags word for symbolic links only, then the names in UTF-16). The print
// name is what the link was made with; the substitute name is the system's own spelling
// ("\??\C:\x"), used only when no print name was stored, with "\??\" taken off. Nothing for any
// other tag or for data that does not hold what it claims.
inline std::optional<std::u16string> reparse_link_text(std::string_view data) {
  const auto u16_at = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, data.data() + at, 2);
    return v;
  };
  if (data.size() < 16) return std::nullopt;
  std::uint32_t tag = 0;
  std::memcpy(&tag, data.data(), 4);
  std::size_t names_at = 16;
  if (tag == kTagSymlink) names_at += 4;
  else if (tag != kTagMountPoint) return std::nullopt;
  const auto name = [&](std::uint16_t offset, std::uint16_t length) -> std::optional<std::u16string> {
    const std::size_t from = names_at + offset;
    if (length % 2 != 0 || from + length > data.size()) return std::nullopt;
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), data.data() + from, length);
    return text;
  };
  auto text = name(u16_at(12), u16_at(14));
  if (!text) return std::nullopt;
  if (!text->empty()) return text;
  text = name(u16_at(8), u16_at(10));
  if (text && text->starts_with(u"\\??\\")) text->erase(0, 4);
  return text;
}

}  // namespace pelk::win
