// The readers of what an SFTP version 3 server sends: packet framing, the VERSION packet and every
// reply the client takes (STATUS, HANDLE, DATA, NAME, ATTRS, the limits and statvfs extensions' replies). The
// server may be hostile: each reader takes bytes alone, checks every length against what is there
// and answers REMOTE "malformed SFTP reply" for bytes that do not hold what they should.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelk::sftp {

// Packet types a server sends.
enum ReplyType : std::uint8_t {
  kVersion = 2,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtendedReply = 201,
};

// Status codes of the protocol's STATUS reply.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEof = 1;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;
inline constexpr std::uint32_t kStatusPermissionDenied = 3;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrTimes = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

// A packet larger than this is a broken stream, not data.
inline constexpr std::uint32_t kMaxPacket = 4u << 20;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // file-type bits included
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
};

struct NameEntry {
  std::string name;      // the server's bytes as they came: callers check them before use in a path
  std::string longname;  // the server's `ls -l` style line
  Attrs attrs;
};

// What the server's limits extension reported (0: no limit given).
struct Limits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_open_handles = 0;
};

// What the server's statvfs extension reported of the file system holding a path (the fields of
// statvfs(3) the client reads).
struct FsSpace {
  std::uint64_t block_size = 0;     // f_bsize
  std::uint64_t fragment_size = 0;  // f_frsize: the unit of the block counts
  std::uint64_t blocks = 0;
  std::uint64_t blocks_free = 0;
  std::uint64_t blocks_available = 0;  // free to a user other than root
  std::uint64_t files = 0;
  std::uint64_t files_free = 0;
  std::uint64_t files_available = 0;
  // The bytes a user other than root may still write.
  std::uint64_t bytes_available() const;
};

// REMOTE "malformed SFTP reply".
Error malformed_reply();

// The packet at the front of `buffered` (its type byte first, the length field left out) once all
// of it is there; none while its bytes are still coming. A length of zero or above kMaxPacket is
// malformed as soon as the length field is there. The packet takes 4 + its size bytes of `buffered`.
Result<std::optional<std::string_view>> next_frame(std::string_view buffered);

// The server's VERSION packet: its version and extension pairs. A pair cut short ends the list.
struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
Result<Version> read_version(std::string_view packet);

// Any other packet: its type, the id of the request it answers and the body after the id.
struct ReplyView {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string_view body;
};
Result<ReplyView> split_reply(std::string_view packet);

// A STATUS body: its code and text (the server's message, else the name of the code).
struct Status {
  std::uint32_t code = kStatusOk;
  std::string message;
};
Result<Status> read_status(std::string_view body);
// The REMOTE error a STATUS body stands for: its text, or "malformed SFTP reply" without a code.
Error status_error(std::string_view body);
// What a STATUS body reports for a request answered by status alone (WRITE, CLOSE, SETSTAT,
// RENAME...): OK, else its error. A body too short to hold its code is malformed, never success:
// the write or rename it answers may not have happened.
Result<void> status_outcome(std::string_view body);

// The attribute block at `pos`, which moves past it.
Result<Attrs> parse_attrs(std::string_view bytes, std::size_t& pos);
// An ATTRS reply's attributes.
Result<Attrs> read_attrs(const ReplyView& reply);
// A HANDLE reply's handle.
Result<std::string> read_handle(const ReplyView& reply);
// Every entry of a NAME reply ("." and ".." too), in the order the server sent them. A count the
// body cannot hold is malformed, whatever it says.
Result<std::vector<NameEntry>> read_names(const ReplyView& reply);
// The first name of a NAME reply (REALPATH, READLINK): REMOTE "no file" when it holds none.
Result<std::string> read_first_name(const ReplyView& reply);
// The bytes of a DATA reply, within its body; more than `length` (what was asked for) is malformed.
Result<std::string_view> read_data(const ReplyView& reply, std::uint32_t length);
// The limits extension's reply.
Result<Limits> read_limits(const ReplyView& reply);
// The statvfs extension's reply: eleven 64-bit fields (the last three, id, flags and name length,
// are not kept).
Result<FsSpace> read_fs_space(const ReplyView& reply);

}  // namespace pelk::sftp
