#include "engine/files/sftp_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/ssh/pool_channel.h"

namespace pelk::sftp {
namespace {

enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kSetstat = 9,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kData = 103,
  kStatus = 101,
  kHandle = 102,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// The transfer size every SFTP server takes; a server's limits may only lower it.
constexpr std::uint64_t kDefaultTransfer = 32768;
// What a read or write packet carries besides its data (length, type, id, handle, offset, count).
constexpr std::uint64_t kPacketOverhead = 1024;

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000u;

// A reply larger than this is a broken stream, not data.
constexpr std::uint32_t kMaxPacket = 4u << 20;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

bool get_u32(std::string_view b, std::size_t& pos, std::uint32_t& v) {
  if (pos > b.size() || b.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
  pos += 4;
  return true;
}
bool get_u64(std::string_view b, std::size_t& pos, std::uint64_t& v) {
  std::uint32_t hi = 0, lo = 0;
  if (!get_u32(b, pos, hi) || !get_u32(b, pos, lo)) return false;
  v = (static_cast<std::uint64_t>(hi) << 32) | lo;
  return true;
}
bool get_string(std::string_view b, std::size_t& pos, std::string& s) {
  std::uint32_t n = 0;
  if (!get_u32(b, pos, n) || b.size() - pos < n) return false;
  s.assign(b.substr(pos, n));
  pos += n;
  return true;
}

std::string_view status_name(std::uint32_t code) {
  switch (code) {
    case 1: return "end of file";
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

Error malformed() { return error_new(ErrorCode::Remote, "malformed SFTP reply"); }

// The STATUS reply's text: the server's message, else the name of its code.
Error status_error(std::string_view body) {
  std::size_t pos = 0;
  std::uint32_t code = 0;
  std::string message;
  if (!get_u32(body, pos, code)) return malformed();
  if (!get_string(body, pos, message) || message.empty()) message = std::string(status_name(code));
  return error_new(ErrorCode::Remote, message);
}

std::uint32_t status_code(std::string_view body) {
  std::size_t pos = 0;
  std::uint32_t code = 0;
  get_u32(body, pos, code);
  return code;
}

Error unavailable(std::string_view text) {
  return error_with_hint(error_new(ErrorCode::Remote, fmt::format("SFTP unavailable: {}", text)),
                         "the server may have the sftp subsystem disabled; use `file read/write` (exec based) instead");
}

}  // namespace

std::optional<Attrs> parse_attrs(std::string_view b, std::size_t& pos) {
  Attrs a;
  std::uint32_t flags = 0;
  if (!get_u32(b, pos, flags)) return std::nullopt;
  if (flags & kAttrSize) {
    std::uint64_t size = 0;
    if (!get_u64(b, pos, size)) return std::nullopt;
    a.size = size;
  }
  if (flags & kAttrUidGid) {
    std::uint32_t uid = 0, gid = 0;
    if (!get_u32(b, pos, uid) || !get_u32(b, pos, gid)) return std::nullopt;
    a.uid = uid;
    a.gid = gid;
  }
  if (flags & kAttrPermissions) {
    std::uint32_t perms = 0;
    if (!get_u32(b, pos, perms)) return std::nullopt;
    a.permissions = perms;
  }
  if (flags & kAttrTimes) {
    std::uint32_t atime = 0, mtime = 0;
    if (!get_u32(b, pos, atime) || !get_u32(b, pos, mtime)) return std::nullopt;
    a.atime = atime;
    a.mtime = mtime;
  }
  if (flags & kAttrExtended) {
    std::uint32_t count = 0;
    if (!get_u32(b, pos, count)) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name, value;
      if (!get_string(b, pos, name) || !get_string(b, pos, value)) return std::nullopt;
    }
  }
  return a;
}

asio::awaitable<Result<std::unique_ptr<Session>>> Session::start(ssh::Channel channel) {
  std::unique_ptr<Session> session(new Session(std::move(channel)));
  std::string init;
  put_u32(init, 3);
  auto sent = session->send_packet(kInit, std::move(init));
  if (auto ok = co_await std::move(sent); !ok) co_return fail(ok.error());
  auto reading = session->next_packet();
  auto packet = co_await std::move(reading);
  if (!packet) co_return fail(packet.error());
  std::string_view b = *packet;
  std::size_t pos = 1;
  if (b.empty() || static_cast<std::uint8_t>(b[0]) != kVersion || !get_u32(b, pos, session->version_)) {
    co_return fail(malformed());
  }
  while (pos < b.size()) {
    std::string name, value;
    if (!get_string(b, pos, name) || !get_string(b, pos, value)) break;
    session->extensions_.emplace_back(std::move(name), std::move(value));
  }
  if (session->has_extension("limits@openssh.com")) {
    std::string payload;
    put_string(payload, "limits@openssh.com");
    auto asking = session->request(kExtended, std::move(payload));
    auto reply = co_await std::move(asking);
    if (!reply) co_return fail(reply.error());
    Limits limits;
    std::size_t at = 0;
    const std::string_view body = reply->body;
    if (reply->type == kExtendedReply && get_u64(body, at, limits.max_packet) && get_u64(body, at, limits.max_read) &&
        get_u64(body, at, limits.max_write) && get_u64(body, at, limits.max_open_handles)) {
      session->limits_ = limits;
    }
  }
  co_return std::move(session);
}

bool Session::has_extension(std::string_view name) const {
  for (const auto& [n, v] : extensions_) {
    if (n == name) return true;
  }
  return false;
}

namespace {

std::uint64_t within(std::uint64_t size, std::uint64_t limit) { return limit != 0 && limit < size ? limit : size; }

}  // namespace

std::uint64_t Session::read_size() const {
  if (!limits_) return kDefaultTransfer;
  std::uint64_t size = limits_->max_read != 0 ? limits_->max_read : kDefaultTransfer;
  if (limits_->max_packet > kPacketOverhead) size = within(size, limits_->max_packet - kPacketOverhead);
  return size;
}

std::uint64_t Session::write_size() const {
  if (!limits_) return kDefaultTransfer;
  std::uint64_t size = limits_->max_write != 0 ? limits_->max_write : kDefaultTransfer;
  if (limits_->max_packet > kPacketOverhead) size = within(size, limits_->max_packet - kPacketOverhead);
  return size;
}

asio::awaitable<Result<void>> Session::send_packet(std::uint8_t type, std::string payload) {
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(payload.size() + 1));
  packet += static_cast<char>(type);
  packet += payload;
  auto write = channel_.write(std::move(packet));
  auto written = co_await std::move(write);
  if (!written) broken_ = true;
  co_return written;
}

asio::awaitable<Result<std::string>> Session::next_packet() {
  for (;;) {
    if (buffer_.size() >= 4) {
      std::size_t pos = 0;
      std::uint32_t length = 0;
      get_u32(buffer_, pos, length);
      if (length == 0 || length > kMaxPacket) {
        broken_ = true;
        co_return fail(malformed());
      }
      if (buffer_.size() >= 4 + static_cast<std::size_t>(length)) {
        std::string packet = buffer_.substr(4, length);
        buffer_.erase(0, 4 + static_cast<std::size_t>(length));
        co_return packet;
      }
    }
    auto event = co_await channel_.read();
    if (!event) {
      broken_ = true;
      co_return fail(event.error());
    }
    switch (event->kind) {
      case ssh::ChannelEvent::Kind::Stdout: buffer_ += event->data; break;
      case ssh::ChannelEvent::Kind::Eof:
      case ssh::ChannelEvent::Kind::Closed: broken_ = true; co_return fail(ErrorCode::Remote, "the SFTP channel closed");
      default: break;
    }
  }
}

asio::awaitable<Result<Session::Reply>> Session::request(std::uint8_t type, std::string payload) {
  auto locking = lock_.lock();
  auto held = co_await std::move(locking);
  if (!held) co_return fail(ErrorCode::Remote, "SFTP request cancelled");
  auto asking = request_locked(type, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<Session::Reply>> Session::request_locked(std::uint8_t type, std::string payload) {
  const std::uint32_t id = next_id_++;
  std::string body;
  put_u32(body, id);
  body += payload;
  auto sent = send_packet(type, std::move(body));
  if (auto ok = co_await std::move(sent); !ok) co_return fail(ok.error());
  auto reading = next_packet();
  auto packet = co_await std::move(reading);
  if (!packet) co_return fail(packet.error());
  std::string_view b = *packet;
  std::size_t pos = 1;
  std::uint32_t reply_id = 0;
  if (b.empty() || !get_u32(b, pos, reply_id) || reply_id != id) co_return fail(malformed());
  co_return Reply{static_cast<std::uint8_t>(b[0]), std::string(b.substr(pos))};
}

asio::awaitable<Result<Session::Reply>> Session::path_request(std::uint8_t type, std::string path) {
  std::string payload;
  put_string(payload, path);
  auto asking = request(type, std::move(payload));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->type == kStatus) co_return fail(status_error(reply->body));
  co_return std::move(*reply);
}

asio::awaitable<Result<Attrs>> Session::attrs_of(std::uint8_t type, std::string path) {
  auto asking = path_request(type, std::move(path));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  std::size_t pos = 0;
  std::optional<Attrs> attrs;
  if (reply->type == kAttrs) attrs = parse_attrs(reply->body, pos);
  if (!attrs) co_return fail(malformed());
  co_return *attrs;
}

asio::awaitable<Result<Attrs>> Session::stat(std::string path) {
  auto asking = attrs_of(kStat, std::move(path));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<Attrs>> Session::lstat(std::string path) {
  auto asking = attrs_of(kLstat, std::move(path));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<std::vector<NameEntry>>> Session::read_dir(std::string path) {
  auto locking = lock_.lock();
  auto held = co_await std::move(locking);
  if (!held) co_return fail(ErrorCode::Remote, "SFTP request cancelled");
  std::string payload;
  put_string(payload, path);
  auto opening = request_locked(kOpendir, std::move(payload));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error());
  if (opened->type == kStatus) co_return fail(status_error(opened->body));
  std::string handle;
  std::size_t hpos = 0;
  if (opened->type != kHandle || !get_string(opened->body, hpos, handle)) co_return fail(malformed());

  std::vector<NameEntry> entries;
  std::optional<Error> failure;
  for (;;) {
    std::string next;
    put_string(next, handle);
    auto reading = request_locked(kReaddir, std::move(next));
    auto batch = co_await std::move(reading);
    if (!batch) co_return fail(batch.error());  // the channel is gone: no handle to close
    if (batch->type == kStatus) {
      if (status_code(batch->body) != kStatusEof) failure = status_error(batch->body);
      break;
    }
    std::string_view b = batch->body;
    std::size_t pos = 0;
    std::uint32_t count = 0;
    bool ok = batch->type == kName && get_u32(b, pos, count);
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      NameEntry entry;
      ok = get_string(b, pos, entry.name) && get_string(b, pos, entry.longname);
      std::optional<Attrs> attrs = ok ? parse_attrs(b, pos) : std::nullopt;
      ok = ok && attrs.has_value();
      if (!ok) break;
      entry.attrs = *attrs;
      if (entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
    }
    if (!ok) {
      failure = malformed();
      break;
    }
  }
  std::string closing;
  put_string(closing, handle);
  auto close_handle = request_locked(kClose, std::move(closing));
  co_await std::move(close_handle);
  if (failure) co_return fail(*failure);
  co_return entries;
}

namespace {

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
}

// How many READ or WRITE requests one batch keeps unanswered.
constexpr std::size_t kPipelineWindow = 16;

}  // namespace

asio::awaitable<Result<void>> Session::status_request(std::uint8_t type, std::string payload) {
  auto asking = request(type, std::move(payload));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->type != kStatus) co_return fail(malformed());
  if (status_code(reply->body) != kStatusOk) co_return fail(status_error(reply->body));
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> Session::name_request(std::uint8_t type, std::string path) {
  auto asking = path_request(type, std::move(path));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  std::size_t pos = 0;
  std::uint32_t count = 0;
  std::string name;
  if (reply->type != kName || !get_u32(reply->body, pos, count)) co_return fail(malformed());
  if (count == 0 || !get_string(reply->body, pos, name)) co_return fail(ErrorCode::Remote, "no file");
  co_return name;
}

asio::awaitable<Result<void>> Session::setstat(std::string path, std::optional<std::uint32_t> permissions,
                                               std::optional<std::uint32_t> time) {
  std::string payload;
  put_string(payload, path);
  put_u32(payload, (permissions ? kAttrPermissions : 0) | (time ? kAttrTimes : 0));
  if (permissions) put_u32(payload, *permissions);
  if (time) {
    put_u32(payload, *time);
    put_u32(payload, *time);
  }
  auto asking = status_request(kSetstat, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<void>> Session::mkdir(std::string path, std::optional<std::uint32_t> permissions) {
  std::string payload;
  put_string(payload, path);
  put_u32(payload, permissions ? kAttrPermissions : 0);
  if (permissions) put_u32(payload, *permissions);
  auto asking = status_request(kMkdir, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<void>> Session::remove(std::string path) {
  std::string payload;
  put_string(payload, path);
  auto asking = status_request(kRemove, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<std::string>> Session::realpath(std::string path) {
  auto asking = name_request(kRealpath, std::move(path));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<std::string>> Session::readlink(std::string path) {
  auto asking = name_request(kReadlink, std::move(path));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<void>> Session::rename(std::string from, std::string to) {
  std::string payload;
  put_string(payload, from);
  put_string(payload, to);
  auto asking = status_request(kRename, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<void>> Session::posix_rename(std::string from, std::string to) {
  std::string payload;
  put_string(payload, "posix-rename@openssh.com");
  put_string(payload, from);
  put_string(payload, to);
  auto asking = status_request(kExtended, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<std::string>> Session::open(std::string path, std::uint32_t flags,
                                                   std::optional<std::uint32_t> permissions) {
  std::string payload;
  put_string(payload, path);
  put_u32(payload, flags);
  put_u32(payload, permissions ? kAttrPermissions : 0);
  if (permissions) put_u32(payload, *permissions);
  auto asking = request(kOpen, std::move(payload));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->type == kStatus) co_return fail(status_error(reply->body));
  std::string handle;
  std::size_t pos = 0;
  if (reply->type != kHandle || !get_string(reply->body, pos, handle)) co_return fail(malformed());
  co_return handle;
}

asio::awaitable<Result<void>> Session::close_handle(std::string handle) {
  std::string payload;
  put_string(payload, handle);
  auto asking = status_request(kClose, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<std::vector<Session::Reply>>> Session::pipeline(std::uint8_t type,
                                                                       std::vector<std::string> payloads,
                                                                       std::size_t window) {
  auto locking = lock_.lock();
  auto held = co_await std::move(locking);
  if (!held) co_return fail(ErrorCode::Remote, "SFTP request cancelled");
  const std::uint32_t first_id = next_id_;
  next_id_ += static_cast<std::uint32_t>(payloads.size());
  std::vector<std::optional<Reply>> replies(payloads.size());
  std::size_t sent = 0, received = 0;
  // Every request sent is answered before the lock goes, so a failure reads the rest first
  // unless the channel itself broke.
  while (received < payloads.size()) {
    while (sent < payloads.size() && sent - received < window) {
      std::string body;
      put_u32(body, first_id + static_cast<std::uint32_t>(sent));
      body += payloads[sent];
      auto sending = send_packet(type, std::move(body));
      if (auto ok = co_await std::move(sending); !ok) co_return fail(ok.error());
      ++sent;
    }
    auto reading = next_packet();
    auto packet = co_await std::move(reading);
    if (!packet) co_return fail(packet.error());
    std::string_view b = *packet;
    std::size_t pos = 1;
    std::uint32_t id = 0;
    if (b.empty() || !get_u32(b, pos, id) || id - first_id >= payloads.size() || replies[id - first_id]) {
      co_return fail(malformed());
    }
    replies[id - first_id] = Reply{static_cast<std::uint8_t>(b[0]), std::string(b.substr(pos))};
    ++received;
  }
  std::vector<Reply> out;
  out.reserve(replies.size());
  for (auto& reply : replies) out.push_back(std::move(*reply));
  co_return out;
}

asio::awaitable<Result<std::string>> Session::read_at(std::string handle, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t step = std::max<std::uint64_t>(read_size(), 1);
  std::vector<std::string> payloads;
  std::vector<std::uint64_t> asked;
  for (std::uint64_t at = 0; at < length; at += step) {
    const std::uint64_t n = std::min(step, length - at);
    std::string payload;
    put_string(payload, handle);
    put_u64(payload, offset + at);
    put_u32(payload, static_cast<std::uint32_t>(n));
    payloads.push_back(std::move(payload));
    asked.push_back(n);
  }
  auto batch = pipeline(kRead, std::move(payloads), kPipelineWindow);
  auto replies = co_await std::move(batch);
  if (!replies) co_return fail(replies.error());
  std::string data;
  for (std::size_t i = 0; i < replies->size(); ++i) {
    const Reply& reply = (*replies)[i];
    if (reply.type == kStatus) {
      if (status_code(reply.body) == kStatusEof) break;
      co_return fail(status_error(reply.body));
    }
    std::size_t pos = 0;
    std::string chunk;
    if (reply.type != kData || !get_string(reply.body, pos, chunk) || chunk.size() > asked[i]) co_return fail(malformed());
    data += chunk;
    // A short answer leaves a gap before the next request's offset: stop at it.
    if (chunk.size() < asked[i]) break;
  }
  co_return data;
}

asio::awaitable<Result<void>> Session::write_at(std::string handle, std::uint64_t offset, std::string data) {
  const std::uint64_t step = std::max<std::uint64_t>(write_size(), 1);
  std::vector<std::string> payloads;
  for (std::uint64_t at = 0; at < data.size(); at += step) {
    const std::uint64_t n = std::min<std::uint64_t>(step, data.size() - at);
    std::string payload;
    put_string(payload, handle);
    put_u64(payload, offset + at);
    put_string(payload, std::string_view(data).substr(at, n));
    payloads.push_back(std::move(payload));
  }
  auto batch = pipeline(kWrite, std::move(payloads), kPipelineWindow);
  auto replies = co_await std::move(batch);
  if (!replies) co_return fail(replies.error());
  for (const Reply& reply : *replies) {
    if (reply.type != kStatus) co_return fail(malformed());
    if (status_code(reply.body) != kStatusOk) co_return fail(status_error(reply.body));
  }
  co_return Result<void>{};
}

asio::awaitable<void> Session::close() {
  auto closing = channel_.close();
  co_await std::move(closing);
}

asio::awaitable<Result<std::unique_ptr<Session>>> open_sftp(PooledConnectionPtr connection) {
  auto opening = open_session_channel(std::move(connection));
  auto channel = co_await std::move(opening);
  if (!channel) co_return fail(channel.error());
  auto asking = channel->subsystem("sftp");
  if (auto ok = co_await std::move(asking); !ok) co_return fail(unavailable(ok.error().message));
  auto starting = Session::start(std::move(*channel));
  auto session = co_await std::move(starting);
  if (!session) co_return fail(unavailable(session.error().message));
  co_return std::move(*session);
}

}  // namespace pelk::sftp
