/*
 * Turns the raw bytes of an SFTP stream into typed replies. Buffered input goes through
 * `next_frame` to get one whole packet, then `read_version` for the handshake or `split_reply` for
 * other packets, whose `ReplyView` goes to the reader matching its type. The readers share no
 * state: each walks its bytes with a local `pos` that the small big-endian helpers advance.
 * Frames, reply bodies and DATA bytes are views into the caller's buffer, so that buffer must stay
 * alive and unchanged while they are used.
 */
#include "engine/files/sftp_replies.h"

namespace pelk::sftp {
namespace {

// Each reads at `pos` and moves past what it read; false when the bytes run out.
bool get_u32(std::string_view b, std::size_t& pos, std::uint32_t& v) {
  // `pos > b.size()` must be tested first: the sizes are unsigned, so the subtraction would
  // otherwise wrap to a huge number and let the read run off the end.
  if (pos > b.size() || b.size() - pos < 4) return false;
  v = 0;
  // Most significant byte first: 00 00 01 02 builds up as 0, 0, 1, then 1 * 256 + 2 = 258.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
  pos += 4;
  return true;
}
bool get_u64(std::string_view b, std::size_t& pos, std::uint64_t& v) {
  std::uint32_t hi = 0, lo = 0;
  // If only the high half is there, `pos` has already moved 4 bytes while `v` is untouched, so a
  // caller must give up on the buffer after a failure rather than retry from `pos`.
  if (!get_u32(b, pos, hi) || !get_u32(b, pos, lo)) return false;
  v = (static_cast<std::uint64_t>(hi) << 32) | lo;
  return true;
}
bool get_string(std::string_view b, std::size_t& pos, std::string_view& s) {
  std::uint32_t n = 0;
  // The subtraction cannot wrap, because a successful `get_u32` leaves `pos` at or before the end.
  // Comparing what is left with `n`, instead of adding `n` to `pos`, keeps a huge length from
  // overflowing.
  if (!get_u32(b, pos, n) || b.size() - pos < n) return false;
  s = b.substr(pos, n);
  pos += n;
  return true;
}
// Copies the bytes out, for results that must outlive the packet buffer.
bool get_string(std::string_view b, std::size_t& pos, std::string& s) {
  std::string_view view;
  if (!get_string(b, pos, view)) return false;
  s.assign(view);
  return true;
}

std::string_view status_name(std::uint32_t code) {
  switch (code) {
    case 0: return "Ok";
    case 1: return "Eof";
    case 2: return "No such file";
    case 3: return "Permission denied";
    case 4: return "Failure";
    case 5: return "Bad message";
    case 6: return "No connection";
    case 7: return "Connection lost";
    case 8: return "Operation unsupported";
    default: return "error";
  }
}

}  // namespace

Error malformed_reply() { return error_new(ErrorCode::Remote, "malformed SFTP reply"); }

Result<std::optional<std::string_view>> next_frame(std::string_view buffered) {
  std::size_t pos = 0;
  std::uint32_t length = 0;
  // Fewer than 4 bytes is not an error, just a length field still arriving.
  if (!get_u32(buffered, pos, length)) return std::optional<std::string_view>();
  // Checked before waiting for the body, so a bad length fails at once instead of making the
  // caller buffer towards a size that is never accepted.
  if (length == 0 || length > kMaxPacket) return fail(malformed_reply());
  if (buffered.size() - pos < length) return std::optional<std::string_view>();
  return std::optional<std::string_view>(buffered.substr(pos, length));
}

Result<Version> read_version(std::string_view packet) {
  Version out;
  // Starts after the type byte; `packet.empty()` is tested before `packet[0]` is read.
  std::size_t pos = 1;
  if (packet.empty() || static_cast<std::uint8_t>(packet[0]) != kVersion || !get_u32(packet, pos, out.version)) {
    return fail(malformed_reply());
  }
  while (pos < packet.size()) {
    std::string name, value;
    if (!get_string(packet, pos, name) || !get_string(packet, pos, value)) break;
    out.extensions.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<ReplyView> split_reply(std::string_view packet) {
  ReplyView reply;
  std::size_t pos = 1;
  if (packet.empty() || !get_u32(packet, pos, reply.id)) return fail(malformed_reply());
  reply.type = static_cast<std::uint8_t>(packet[0]);
  // With the type byte and the 4-byte id gone, `body` starts at offset 5; it is empty for a packet
  // of exactly 5 bytes.
  reply.body = packet.substr(pos);
  return reply;
}

Result<Status> read_status(std::string_view body) {
  Status status;
  std::size_t pos = 0;
  if (!get_u32(body, pos, status.code)) return fail(malformed_reply());
  // Only the code is required. A missing, cut or empty message falls back to the code's name: a
  // body of just 00 00 00 03 gives code 3 and "Permission denied".
  if (!get_string(body, pos, status.message) || status.message.empty()) {
    status.message = std::string(status_name(status.code));
  }
  return status;
}

// Does not look at the code, so it is for callers that already know the request failed;
// `status_outcome` is the one that tells success from failure.
Error status_error(std::string_view body) {
  auto status = read_status(body);
  if (!status) return status.error();
  return error_new(ErrorCode::Remote, std::move(status->message));
}

Result<void> status_outcome(std::string_view body) {
  auto status = read_status(body);
  if (!status) return fail(status.error());
  if (status->code != kStatusOk) return fail(ErrorCode::Remote, std::move(status->message));
  return {};
}

Result<Attrs> parse_attrs(std::string_view b, std::size_t& pos) {
  Attrs a;
  std::uint32_t flags = 0;
  if (!get_u32(b, pos, flags)) return fail(malformed_reply());
  // Fields are present only when their flag is set, and they follow in this fixed order, so the
  // blocks below cannot be reordered. Flags 0x5 mean 8 bytes of size, then 4 of permissions, and
  // `pos` ends 16 bytes further on, flags included.
  if (flags & kAttrSize) {
    std::uint64_t size = 0;
    if (!get_u64(b, pos, size)) return fail(malformed_reply());
    a.size = size;
  }
  if (flags & kAttrUidGid) {
    std::uint32_t uid = 0, gid = 0;
    if (!get_u32(b, pos, uid) || !get_u32(b, pos, gid)) return fail(malformed_reply());
    a.uid = uid;
    a.gid = gid;
  }
  if (flags & kAttrPermissions) {
    std::uint32_t perms = 0;
    if (!get_u32(b, pos, perms)) return fail(malformed_reply());
    a.permissions = perms;
  }
  if (flags & kAttrTimes) {
    std::uint32_t atime = 0, mtime = 0;
    if (!get_u32(b, pos, atime) || !get_u32(b, pos, mtime)) return fail(malformed_reply());
    a.atime = atime;
    a.mtime = mtime;
  }
  if (flags & kAttrExtended) {
    // Skipped, not kept: the count is only trusted as far as the bytes go.
    std::uint32_t count = 0;
    if (!get_u32(b, pos, count)) return fail(malformed_reply());
    // Each pair takes at least 8 bytes for its two lengths, so the loop ends with the body however
    // large `count` is. The pairs must still be walked, since in a NAME reply the next entry
    // starts right after them.
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view name, value;
      if (!get_string(b, pos, name) || !get_string(b, pos, value)) return fail(malformed_reply());
    }
  }
  return a;
}

Result<Attrs> read_attrs(const ReplyView& reply) {
  if (reply.type != kAttrs) return fail(malformed_reply());
  std::size_t pos = 0;
  return parse_attrs(reply.body, pos);
}

Result<std::string> read_handle(const ReplyView& reply) {
  std::string handle;
  std::size_t pos = 0;
  if (reply.type != kHandle || !get_string(reply.body, pos, handle)) return fail(malformed_reply());
  return handle;
}

Result<std::vector<NameEntry>> read_names(const ReplyView& reply) {
  const std::string_view b = reply.body;
  std::size_t pos = 0;
  std::uint32_t count = 0;
  if (reply.type != kName || !get_u32(b, pos, count)) return fail(malformed_reply());
  // No room is set aside for `count` entries: a lying count fails at the first entry that is not there.
  std::vector<NameEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    NameEntry entry;
    if (!get_string(b, pos, entry.name) || !get_string(b, pos, entry.longname)) return fail(malformed_reply());
    // Shares `pos` with the strings above: the attribute block has no length of its own, so only
    // parsing it finds where the next entry begins.
    auto attrs = parse_attrs(b, pos);
    if (!attrs) return fail(attrs.error());
    entry.attrs = *attrs;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::string> read_first_name(const ReplyView& reply) {
  std::size_t pos = 0;
  std::uint32_t count = 0;
  std::string name;
  if (reply.type != kName || !get_u32(reply.body, pos, count)) return fail(malformed_reply());
  // Stops after the first name; its long name, attributes and later entries are not looked at. A
  // name cut short also answers "no file".
  if (count == 0 || !get_string(reply.body, pos, name)) return fail(ErrorCode::Remote, "no file");
  return name;
}

Result<std::string_view> read_data(const ReplyView& reply, std::uint32_t length) {
  std::size_t pos = 0;
  std::string_view data;
  // Fewer bytes than `length` are accepted, so a caller must go by the size of the returned view.
  if (reply.type != kData || !get_string(reply.body, pos, data) || data.size() > length) return fail(malformed_reply());
  return data;
}

Result<Limits> read_limits(const ReplyView& reply) {
  Limits limits;
  std::size_t pos = 0;
  const std::string_view b = reply.body;
  // `||` runs left to right, so the order of the calls is the order of the fields on the wire.
  // Bytes after the fourth field are ignored.
  if (reply.type != kExtendedReply || !get_u64(b, pos, limits.max_packet) || !get_u64(b, pos, limits.max_read) ||
      !get_u64(b, pos, limits.max_write) || !get_u64(b, pos, limits.max_open_handles)) {
    return fail(malformed_reply());
  }
  return limits;
}

std::uint64_t FsSpace::bytes_available() const {
  // Falls back to the block size when the server reports no fragment size; with both zero the
  // result is 0.
  const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  // Dividing first finds an overflow before it happens: with a unit of 4096 the limit is 2^52 - 1
  // blocks, and 2^52 blocks answer UINT64_MAX instead of wrapping to 0.
  if (unit != 0 && blocks_available > UINT64_MAX / unit) return UINT64_MAX;
  return blocks_available * unit;
}

Result<FsSpace> read_fs_space(const ReplyView& reply) {
  FsSpace space;
  std::size_t pos = 0;
  const std::string_view b = reply.body;
  std::uint64_t ignored = 0;
  // The last three fields are read only to require the full 88 bytes.
  if (reply.type != kExtendedReply || !get_u64(b, pos, space.block_size) || !get_u64(b, pos, space.fragment_size) ||
      !get_u64(b, pos, space.blocks) || !get_u64(b, pos, space.blocks_free) ||
      !get_u64(b, pos, space.blocks_available) || !get_u64(b, pos, space.files) ||
      !get_u64(b, pos, space.files_free) || !get_u64(b, pos, space.files_available) || !get_u64(b, pos, ignored) ||
      !get_u64(b, pos, ignored) || !get_u64(b, pos, ignored)) {
    return fail(malformed_reply());
  }
  return space;
}

}  // namespace pelk::sftp
