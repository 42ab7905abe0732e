/*
 * Writes tar headers into a caller's string and reads entries back out of a buffer fed piece by
 * piece. Both directions share the block size, the field offsets and the checksum rule, so a
 * change to one must be matched in the other. When writing, the caller adds a file's bytes and
 * padding after its header, and the end blocks last. When reading, next() is called after feed()
 * until it returns nothing, and ended() tells a finished archive from one that needs more bytes.
 */
#include "engine/transfer/tar_format.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pelk::transfer {
namespace {

constexpr std::size_t kNameField = 100;
constexpr std::string_view kLongLinkName = "././@LongLink";
// A host's tar writes at most a long name, a long link text and a pax header before an entry, each
// small; a stream of them without end would keep the reader busy and its buffer growing for good.
constexpr std::size_t kMaxMetaRecords = 8;
constexpr std::uint64_t kMaxMetaBytes = 1u << 20;

// Octal digits filling all but the last byte of a field, which stays NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // Zero-padded to width - 1 digits: 0644 in a field of 8 becomes "0000644". The value must fit in
  // those digits, which for the 12-byte size field means below 8^11.
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), std::min(digits.size(), width - 1));
}

void append_header_block(std::string& out, std::string_view name, char typeflag, std::uint32_t mode,
                         std::uint32_t mtime, std::uint64_t size, std::string_view link) {
  char block[kTarBlock] = {};
  // Only the first 100 bytes fit; append_tar_header has already sent the full text ahead when
  // there is more.
  std::memcpy(block, name.data(), std::min(name.size(), kNameField));
  put_octal(block + 100, 8, mode);
  put_octal(block + 108, 8, 0);  // uid and gid: the host's `tar -x -o` gives files to whoever unpacks
  put_octal(block + 116, 8, 0);
  put_octal(block + 124, 12, size);
  put_octal(block + 136, 12, mtime);
  block[156] = typeflag;
  std::memcpy(block + 157, link.data(), std::min(link.size(), kNameField));
  std::memcpy(block + 257, "ustar  ", 8);  // GNU's magic and version, NUL included
  // The sum is taken with its own field as spaces, so this must follow every other field. At most
  // it is 512 * 255, which is 377000 in octal, so six digits are enough; a NUL and one of these
  // spaces end the field.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(block + 148, check.data(), 6);
  block[154] = '\0';
  out.append(block, kTarBlock);
}

void append_long_text(std::string& out, char typeflag, std::string_view text) {
  // The size counts the closing NUL: a 100-byte name is sent as 101 bytes and 411 of padding.
  append_header_block(out, kLongLinkName, typeflag, 0, 0, text.size() + 1, {});
  out.append(text);
  out.push_back('\0');
  out.append(tar_padding(text.size() + 1), '\0');
}

std::string_view field_text(std::string_view block, std::size_t at, std::size_t width) {
  std::string_view field = block.substr(at, width);
  // A field filled to its last byte has no NUL and is taken whole.
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

// A number field: octal digits (spaces and NULs around them), or GNU's base-256 form for a value
// too large for octal.
std::optional<std::uint64_t> field_number(std::string_view block, std::size_t at, std::size_t width) {
  std::string_view field = block.substr(at, width);
  // The top bit of the first byte marks the base-256 form; the remaining bytes are the number,
  // highest first.
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    if (static_cast<unsigned char>(field[0]) != 0x80) return std::nullopt;  // negative or huge
    std::uint64_t value = 0;
    for (std::size_t k = 1; k < field.size(); ++k) {
      // Tested before the shift, which would otherwise push the top byte out unnoticed.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[k]);
    }
    return value;
  }
  std::size_t k = 0;
  while (k < field.size() && field[k] == ' ') ++k;
  std::uint64_t value = 0;
  bool any = false;
  for (; k < field.size() && field[k] >= '0' && field[k] <= '7'; ++k) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[k] - '0');
    any = true;
  }
  // Only spaces and NULs may follow the digits. A field without a digit counts as unreadable, not
  // as zero.
  for (; k < field.size(); ++k) {
    if (field[k] != ' ' && field[k] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return value;
}

bool checksum_holds(std::string_view block) {
  const auto stored = field_number(block, 148, 8);
  if (!stored) return false;
  unsigned sum = 0;
  for (std::size_t k = 0; k < kTarBlock; ++k) {
    // The checksum's own eight bytes count as spaces, as they did when the sum was written.
    sum += (k >= 148 && k < 156) ? ' ' : static_cast<unsigned char>(block[k]);
  }
  return sum == *stored;
}

// "LEN key=value\n" records of a pax header: the path and link text, when given.
Result<void> read_pax_records(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos) return fail(ErrorCode::Remote, "tar stream: damaged pax header");
    std::size_t length = 0;
    for (char c : data.substr(0, space)) {
      // Stopping once the length passes the data keeps a long run of digits from overflowing it.
      if (c < '0' || c > '9' || length > data.size()) return fail(ErrorCode::Remote, "tar stream: damaged pax header");
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // LEN counts the whole record, its own digits and the newline included: "12 path=a/b\n" is 12
    // bytes. The first test also keeps the subtraction below from going under zero.
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return fail(ErrorCode::Remote, "tar stream: damaged pax header");
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    const auto equals = record.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = record.substr(0, equals);
      if (key == "path") path = std::string(record.substr(equals + 1));
      if (key == "linkpath") link = std::string(record.substr(equals + 1));
    }
    data.remove_prefix(length);
  }
  return {};
}

}  // namespace

// The outer remainder makes a full block need nothing: 513 gives 511, 512 and 0 give 0.
std::size_t tar_padding(std::uint64_t size) { return static_cast<std::size_t>((kTarBlock - size % kTarBlock) % kTarBlock); }

void append_tar_header(std::string& out, const TarEntry& entry) {
  std::string name = entry.name;
  if (entry.kind == TarKind::Dir) name += '/';
  // A name of exactly 100 bytes goes ahead too, so one that relies on the field alone always has a
  // NUL after it. A folder's added slash counts.
  if (name.size() >= kNameField) append_long_text(out, 'L', name);
  if (entry.link.size() >= kNameField) append_long_text(out, 'K', entry.link);
  const std::uint64_t size = entry.kind == TarKind::File ? entry.size : 0;
  append_header_block(out, name, static_cast<char>(entry.kind), entry.mode & 07777u, entry.mtime, size, entry.link);
}

void append_tar_end(std::string& out) { out.append(2 * kTarBlock, '\0'); }

// Works on a local position and stores it in at_ only with a finished entry. When bytes run out
// midway, the long names read so far are dropped and the next call reads their records again, so a
// name is never parted from its entry.
Result<std::optional<TarReader::Item>> TarReader::next() {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::size_t at = at_;
  std::size_t meta_records = 0;
  for (;;) {
    if (ended_) return std::optional<Item>{};
    if (buffer_.size() - at < kTarBlock) return std::optional<Item>{};
    const std::string_view block = std::string_view(buffer_).substr(at, kTarBlock);
    // The first zero block ends the archive; the second is not waited for, and whatever is
    // buffered or fed later is not read.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
      ended_ = true;
      buffer_.clear();
      at_ = 0;
      return std::optional<Item>{};
    }
    if (!checksum_holds(block)) return fail(ErrorCode::Remote, "tar stream: a header's checksum does not match");
    const auto size = field_number(block, 124, 12);
    if (!size) return fail(ErrorCode::Remote, "tar stream: a header's size is unreadable");
    const char typeflag = block[156];
    const bool is_meta = typeflag == 'L' || typeflag == 'K' || typeflag == 'x' || typeflag == 'g';
    const bool is_file = typeflag == '0' || typeflag == '\0' || typeflag == '7';
    // Judged from the header alone, before waiting for the data, so an oversized entry does not
    // fill the buffer first.
    if ((is_file || is_meta) && *size > max_size_) {
      return fail(ErrorCode::Remote, fmt::format("tar stream: an entry of {} bytes is larger than was listed", *size));
    }
    if (is_meta && (++meta_records > kMaxMetaRecords || *size > kMaxMetaBytes)) {
      return fail(ErrorCode::Remote, fmt::format("tar stream: more than {} header records or {} bytes of them before an "
                                                 "entry",
                                                 kMaxMetaRecords, kMaxMetaBytes));
    }
    // For links, folders and other kinds the size field is ignored, and the next header is
    // expected in the following block.
    const std::uint64_t data_size = (is_file || is_meta) ? *size : 0;
    const std::uint64_t whole = kTarBlock + data_size + tar_padding(data_size);
    if (buffer_.size() - at < whole) return std::optional<Item>{};
    const std::string_view data = std::string_view(buffer_).substr(at + kTarBlock, static_cast<std::size_t>(data_size));
    at += static_cast<std::size_t>(whole);
    if (typeflag == 'L' || typeflag == 'K') {
      // The text ends at its first NUL. If several records name the same entry, the last one wins,
      // a pax record included.
      std::string text(data.substr(0, std::min(data.find('\0'), data.size())));
      (typeflag == 'L' ? long_name : long_link) = std::move(text);
      continue;
    }
    if (typeflag == 'x') {
      if (auto read = read_pax_records(data, long_name, long_link); !read) return fail(read.error());
      continue;
    }
    if (typeflag == 'g') continue;
    Item item;
    TarEntry& entry = item.entry;
    if (long_name) {
      entry.name = std::move(*long_name);
    } else {
      entry.name = std::string(field_text(block, 0, kNameField));
      const std::string_view prefix = field_text(block, 345, 155);
      // Only the POSIX form has the prefix field; GNU's keeps other things there.
      if (!prefix.empty() && block.substr(257, 6) == std::string_view("ustar\0", 6)) {
        entry.name = std::string(prefix) + "/" + entry.name;
      }
    }
    entry.link = long_link ? std::move(*long_link) : std::string(field_text(block, 157, kNameField));
    entry.kind = is_file ? TarKind::File : typeflag == '2' ? TarKind::Link : typeflag == '5' ? TarKind::Dir : TarKind::Other;
    if (entry.kind == TarKind::Dir && entry.name.ends_with('/')) entry.name.pop_back();
    // An unreadable mode or time becomes 0 instead of failing the archive, and a time past 32 bits
    // is held at the largest value.
    entry.mode = static_cast<std::uint32_t>(field_number(block, 100, 8).value_or(0) & 07777u);
    entry.mtime = static_cast<std::uint32_t>(std::min<std::uint64_t>(field_number(block, 136, 12).value_or(0), 0xffffffffu));
    entry.size = data_size;
    // Copied because `data` looks into buffer_, which the erase below and later feeds change.
    item.data = std::string(data);
    // What was read goes once enough has gathered, so a long stream is not copied over and over.
    at_ = at;
    if (at_ >= (1u << 20) || at_ == buffer_.size()) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    return std::optional<Item>(std::move(item));
  }
}

}  // namespace pelk::transfer
