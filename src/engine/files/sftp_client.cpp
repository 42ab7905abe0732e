/*
 * Speaks SFTP over one SSH channel and lets several coroutines share it. open_sftp starts the
 * subsystem, and Session::start exchanges versions before the first request. Each request gets an
 * id, is noted in outstanding_ and goes out as one packet; await_reply collects its answer, with
 * one waiter at a time reading the channel and parking the replies of the others in arrived_.
 * state_mutex_ guards this bookkeeping and is released before each co_await. A failed transfer, a
 * stall or a malformed packet breaks the whole session, and its first error is what later requests
 * get.
 */
#include "engine/files/sftp_client.h"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "engine/ssh/pool_channel.h"

namespace pelk::sftp {
namespace {

// Packet types of the requests, as the protocol numbers them. An extended request shares one type
// and names its operation in the first string of its payload.
enum : std::uint8_t {
  kInit = 1,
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
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kFsetstat = 10,
  kExtended = 200,
};

// The transfer size every SFTP server takes; a server's limits may only lower it.
constexpr std::uint64_t kDefaultTransfer = 32768;
// What a read or write packet carries besides its data (length, type, id, handle, offset, count).
constexpr std::uint64_t kPacketOverhead = 1024;
// A packet at least this large (a read's data) keeps the buffer it arrived in instead of being
// copied out of it.
constexpr std::size_t kTakeWholePacket = 64u << 10;
// The most one read from the channel brings; the buffer keeps room for it past a packet's end.
constexpr std::size_t kChannelPiece = 64u << 10;

// Big-endian, as SFTP sends its numbers: 00 00 01 02 gives 258. The caller makes sure of four
// bytes; the casts to unsigned char keep bytes from 0x80 up from being sign-extended.
std::uint32_t peek_u32(std::string_view in) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(in[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[3]));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
// An SFTP string is its length and then its bytes, with no terminator: "ab" becomes 00 00 00 02 61
// 62. Paths and handles may therefore hold any byte.
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Whether a STATUS body says end of file (one too short for its code does not).
bool is_eof(std::string_view body) {
  auto status = read_status(body);
  return status && status->code == kStatusEof;
}

// Both forms keep the cause's text, but only a timeout keeps its own code and hint.
Error unavailable(const Error& cause) {
  // A server that never answers is a stall, not a missing subsystem.
  if (cause.code == ErrorCode::Timeout) {
    Error error = cause;
    error.message = fmt::format("SFTP unavailable: {}", cause.message);
    return error;
  }
  return error_with_hint(error_new(ErrorCode::Remote, fmt::format("SFTP unavailable: {}", cause.message)),
                         "the server may have the sftp subsystem disabled; use `file read/write` (exec based) instead");
}

using Clock = std::chrono::steady_clock;

// Whole seconds read as such, others stay exact: 30000 ms is "30s", 1500 ms is "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

Error stalled_error(std::chrono::milliseconds stall) {
  return error_with_hint(error_new(ErrorCode::Timeout, fmt::format("the SFTP server sent nothing for {}", duration_text(stall))),
                         "the server or the network stalled; run the copy again (a file of 16 MiB or more goes on "
                         "from its partial file)");
}

Error cancelled_error() { return error_new(ErrorCode::Remote, "SFTP request cancelled"); }

Session::Session(ssh::Channel channel, RequestWatch watch) : channel_(std::move(channel)), watch_(std::move(watch)) {
  // Without a flag of the caller's, one that is never raised keeps a single way of waiting.
  if (!watch_.cancel) watch_.cancel = std::make_shared<async::Watched<bool>>(false);
  // A stall limit of zero or less means the default, not an immediate timeout.
  if (watch_.stall <= std::chrono::milliseconds::zero()) watch_.stall = kDefaultStall;
  note_progress();
}

// Stored as a bare tick count, which stall_watch turns back into a time point.
void Session::note_progress() { progress_ = Clock::now().time_since_epoch().count(); }

// Runs in a race with one read or write and returns only to report why that must stop. Progress
// made meanwhile by another coroutine moves the deadline: with a limit of 30 s and a start at 0,
// progress at 20 means that the wake-up at 30 finds a new deadline of 50 and waits on.
asio::awaitable<Error> Session::stall_watch(Clock::time_point since) {
  for (;;) {
    if (watch_.cancel->get()) co_return cancelled_error();
    const Clock::time_point last{Clock::duration(progress_.load())};
    // `since` counts as well because the last progress may be old: after a long idle time a new
    // request would otherwise be stalled from its first moment.
    const Clock::time_point deadline = std::max(since, last) + watch_.stall;
    if (Clock::now() >= deadline) co_return stalled_error(watch_.stall);
    auto waiting = watch_.cancel->wait_until([](bool raised) { return raised; }, deadline);
    auto seen = co_await std::move(waiting);
    // The operation it watches completed first: nothing to report.
    if (seen.status == async::WaitStatus::Cancelled) co_return cancelled_error();
  }
}

// Has to finish before the session is shared: it takes the version packet straight from
// next_packet, as neither it nor the init packet carries a request id. From the limits request on,
// the ordinary path by id is used.
asio::awaitable<Result<std::unique_ptr<Session>>> Session::start(ssh::Channel channel, RequestWatch watch) {
  std::unique_ptr<Session> session(new Session(std::move(channel), std::move(watch)));
  std::string init;
  // The protocol version offered, 3. The init packet holds nothing else.
  put_u32(init, 3);
  auto sent = session->send_packet(kInit, std::move(init));
  if (auto ok = co_await std::move(sent); !ok) co_return fail(ok.error());
  auto reading = session->next_packet();
  auto packet = co_await std::move(reading);
  if (!packet) co_return fail(packet.error());
  auto version = read_version(packet->view());
  if (!version) co_return fail(version.error());
  session->version_ = version->version;
  session->extensions_ = std::move(version->extensions);
  // Asked only when the server announced the extension, so the version packet must have been read
  // by now.
  if (session->has_extension("limits@openssh.com")) {
    std::string payload;
    put_string(payload, "limits@openssh.com");
    auto asking = session->request(kExtended, std::move(payload));
    auto reply = co_await std::move(asking);
    if (!reply) co_return fail(reply.error());
    // A server that cannot say its limits gets the default sizes.
    if (auto limits = read_limits(reply->view())) session->limits_ = *limits;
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

// A limit of 0 means none: within(32768, 0) is 32768, within(32768, 1000) is 1000.
std::uint64_t within(std::uint64_t size, std::uint64_t limit) { return limit != 0 && limit < size ? limit : size; }

}  // namespace

// A max_read the server states takes the place of the default, and the packet limit less the
// overhead then caps it: max_read 262144 with max_packet 262144 gives 261120. A max_packet of 1024
// or less is passed over, since the subtraction would leave nothing or wrap around.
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

// For packets without a request id. The length counts the type byte and the payload but not
// itself, so a payload of 4 bytes is sent with length 5.
asio::awaitable<Result<void>> Session::send_packet(std::uint8_t type, std::string payload) {
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(payload.size() + 1));
  packet += static_cast<char>(type);
  packet += payload;
  auto written = write_watched(std::move(packet));
  co_return co_await std::move(written);
}

// Races the write against stall_watch; the `||` cancels whichever loses. A write that was stopped
// or failed breaks the session, because part of a packet may already be out and the server would
// take the next request for the rest of it.
asio::awaitable<Result<void>> Session::write_watched(std::string packet) {
  using namespace asio::experimental::awaitable_operators;
  auto write = channel_.write(std::move(packet));
  auto watching = stall_watch(Clock::now());
  auto either = std::move(write) || std::move(watching);
  auto done = co_await std::move(either);
  // Index 1 is the watch: it ended first, with a stall or a cancel.
  if (done.index() == 1) {
    Error stopped = std::get<1>(std::move(done));
    mark_broken(stopped);
    co_return fail(std::move(stopped));
  }
  Result<void> written = std::get<0>(std::move(done));
  if (!written) mark_broken(written.error());
  else note_progress();
  co_return written;
}

// Keeps the first error, since later ones are often only its consequences. The wake-up makes the
// coroutines waiting in await_reply look again and find failure_.
void Session::mark_broken(const Error& error) {
  broken_ = true;
  {
    std::lock_guard lock(state_mutex_);
    if (!failure_) failure_ = error;
  }
  arrivals_.notify_all();
}

// Returns the next whole packet, from the buffer if one is there, else after more reads from the
// channel. buffer_ and head_ are used without a lock, so only one coroutine may be in here at a
// time: start, and later whoever holds the reading turn.
asio::awaitable<Result<Session::Packet>> Session::next_packet() {
  for (;;) {
    auto frame = next_frame(std::string_view(buffer_).substr(head_));
    if (!frame) {
      mark_broken(frame.error());
      co_return fail(frame.error());
    }
    if (*frame) {
      const std::size_t size = (*frame)->size();
      if (head_ == 0 && size >= kTakeWholePacket) {
        // A large packet takes the buffer it filled; only what came after it is copied out.
        Packet packet{std::move(buffer_), 4};
        // Must come before the resize, which cuts these bytes off. With a packet of 100000 bytes
        // in a buffer of 100050, the 46 bytes past 100004 go back to buffer_. The offset of 4 in
        // the packet skips the length field.
        buffer_.assign(packet.bytes, 4 + size);
        packet.bytes.resize(4 + size);
        co_return packet;
      }
      // Small packets are copied out and head_ moves on, so many of them arriving in one piece are
      // taken without shifting the buffer each time.
      Packet packet{std::string(**frame), 0};
      head_ += 4 + size;
      if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
      }
      co_return packet;
    }
    // Only the unfinished packet's bytes move forward, once per read from the channel.
    if (head_ > 0) {
      buffer_.erase(0, head_);
      head_ = 0;
    }
    // Room for the whole packet at once, so that its pieces do not move each time the buffer grows.
    if (std::uint32_t length = 0; buffer_.size() >= 4 && (length = peek_u32(buffer_)) <= kMaxPacket) {
      buffer_.reserve(4 + static_cast<std::size_t>(length) + kChannelPiece);
    }
    using namespace asio::experimental::awaitable_operators;
    auto reading = channel_.read();
    auto watching = stall_watch(Clock::now());
    auto either = std::move(reading) || std::move(watching);
    auto done = co_await std::move(either);
    if (done.index() == 1) {
      Error stopped = std::get<1>(std::move(done));
      mark_broken(stopped);
      co_return fail(std::move(stopped));
    }
    Result<ssh::ChannelEvent> event = std::get<0>(std::move(done));
    if (!event) {
      mark_broken(event.error());
      co_return fail(event.error());
    }
    // Any event counts as a sign of life, also one whose content is ignored below.
    note_progress();
    switch (event->kind) {
      case ssh::ChannelEvent::Kind::Stdout:
        // An empty buffer takes over the arriving piece without a copy.
        if (buffer_.empty()) buffer_ = std::move(event->data);
        else buffer_ += event->data;
        break;
      case ssh::ChannelEvent::Kind::Eof:
      case ssh::ChannelEvent::Kind::Closed: {
        Error closed = error_new(ErrorCode::Remote, "the SFTP channel closed");
        mark_broken(closed);
        co_return fail(closed);
      }
      // Other kinds of event carry no packet bytes; the loop simply reads on.
      default: break;
    }
  }
}

// Sends one request and returns its id without waiting for the answer, so several can be under way
// at once. A session that is already broken refuses with its first error.
asio::awaitable<Result<std::uint32_t>> Session::send_request(std::uint8_t type, std::string_view head,
                                                             std::string_view data) {
  std::uint32_t id = 0;
  std::optional<Error> failed;
  {
    std::lock_guard lock(state_mutex_);
    if (failure_) {
      failed = *failure_;
    } else {
      id = next_id_++;
      // Entered before the write: another coroutine may read the reply before this one resumes,
      // and a reply whose id is not listed breaks the session.
      outstanding_.emplace(id, false);
    }
  }
  if (failed) co_return fail(*failed);
  std::string packet;
  packet.reserve(9 + head.size() + data.size());
  // The length counts type (1), id (4), head and data; the reserve above adds the length field's
  // own 4. A head of 20 bytes without data gives length 25 and a packet of 29.
  put_u32(packet, static_cast<std::uint32_t>(5 + head.size() + data.size()));
  packet += static_cast<char>(type);
  put_u32(packet, id);
  packet.append(head);
  packet.append(data);
  // The connection's owner queues whole writes in the order they come, so requests of several
  // coroutines never mix on the channel.
  auto writing = write_watched(std::move(packet));
  Result<void> written = co_await std::move(writing);
  if (!written) co_return fail(std::move(written.error()));
  co_return id;
}

// For a caller that no longer wants an answer. A reply already parked is dropped; one still to
// come is only marked, because removing its entry would make the reply look like one nobody asked
// for.
void Session::forget(std::uint32_t id) {
  std::lock_guard lock(state_mutex_);
  if (arrived_.erase(id) > 0) return;
  if (auto it = outstanding_.find(id); it != outstanding_.end()) it->second = true;
}

// The reading turn of one waiter: given back, and the others woken, however the wait ends.
class Session::ReadTurn {
 public:
  explicit ReadTurn(Session& session) : session_(session) {}
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
  // The flag is cleared before the wake-up, or a woken waiter could find the turn still taken and
  // go back to waiting.
  ~ReadTurn() {
    {
      std::lock_guard lock(session_.state_mutex_);
      session_.reading_ = false;
    }
    session_.arrivals_.notify_all();
  }

 private:
  Session& session_;
};

// Waits for the reply to `id`, either as the one reader or as a waiter. Say 5 and 6 are awaited
// and 5 gets the turn: it reads the reply to 6, parks it and wakes the others; 6 collects it,
// while 5 reads on until its own reply comes. Its return gives up the turn, and a remaining waiter
// takes it over.
asio::awaitable<Result<Session::Reply>> Session::await_reply(std::uint32_t id) {
  for (;;) {
    // Taken before the tables are looked at, so that a reply parked between that look and the wait
    // is not slept through.
    const std::uint64_t seen = arrivals_.generation();
    std::optional<Reply> ready;
    std::optional<Error> failed;
    bool lead = false;
    {
      std::lock_guard lock(state_mutex_);
      // Looked at before the failure: a reply that did arrive is still delivered after the session
      // broke.
      if (auto it = arrived_.find(id); it != arrived_.end()) {
        ready = std::move(it->second);
        arrived_.erase(it);
      } else if (failure_) {
        failed = *failure_;
      } else if (!reading_) {
        reading_ = true;
        lead = true;
      }
    }
    if (ready) co_return std::move(*ready);
    if (failed) co_return fail(*failed);
    if (!lead) {
      auto waiting = arrivals_.wait(seen);
      if (auto woken = co_await std::move(waiting); !woken) co_return fail(ErrorCode::Remote, "SFTP request cancelled");
      continue;
    }
    // Held until this coroutine leaves the function, across all the packets it reads for others.
    ReadTurn turn(*this);
    for (;;) {
      auto reading = next_packet();
      auto packet = co_await std::move(reading);
      if (!packet) co_return fail(packet.error());
      std::optional<Reply> mine;
      bool unknown = false;
      {
        std::lock_guard lock(state_mutex_);
        auto head = split_reply(packet->view());
        auto it = outstanding_.end();
        if (head) it = outstanding_.find(head->id);
        // Without a readable head or a listed id no request can be matched with this packet, so
        // the session as a whole is given up.
        if (it == outstanding_.end()) {
          unknown = true;
        } else {
          const bool dropped = it->second;
          outstanding_.erase(it);
          const std::uint32_t reply_id = head->id;
          Reply reply{head->type, reply_id, std::move(*packet)};
          // A reply marked by forget goes nowhere; its entry has just been erased, so nothing of
          // it is left.
          if (reply_id == id) mine = std::move(reply);
          else if (!dropped) arrived_.emplace(reply_id, std::move(reply));
        }
      }
      if (unknown) {
        // mark_broken takes state_mutex_ itself, so it is called only after the block above has
        // released it.
        mark_broken(malformed_reply());
        co_return fail(malformed_reply());
      }
      if (mine) co_return std::move(*mine);
      arrivals_.notify_all();
    }
  }
}

// Sends and waits in one step. The send_ methods paired with read_reply or status_reply are the
// way to have several requests of one coroutine under way.
asio::awaitable<Result<Session::Reply>> Session::request(std::uint8_t type, std::string payload) {
  auto sending = send_request(type, payload);
  auto id = co_await std::move(sending);
  if (!id) co_return fail(id.error());
  auto waiting = await_reply(*id);
  co_return co_await std::move(waiting);
}

// For requests whose good answer is another packet type: here a STATUS reply means failure.
asio::awaitable<Result<Session::Reply>> Session::path_request(std::uint8_t type, std::string path) {
  std::string payload;
  put_string(payload, path);
  auto asking = request(type, std::move(payload));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->type == kStatus) co_return fail(status_error(reply->body()));
  co_return std::move(*reply);
}

asio::awaitable<Result<Attrs>> Session::attrs_of(std::uint8_t type, std::string path) {
  auto asking = path_request(type, std::move(path));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  co_return read_attrs(reply->view());
}

asio::awaitable<Result<Attrs>> Session::stat(std::string path) {
  auto asking = attrs_of(kStat, std::move(path));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<Attrs>> Session::lstat(std::string path) {
  auto asking = attrs_of(kLstat, std::move(path));
  co_return co_await std::move(asking);
}

// Opens the directory, asks for batches of names until the server answers with end of file, then
// closes the handle. Entries keep the server's order, without "." and "..".
asio::awaitable<Result<std::vector<NameEntry>>> Session::read_dir(std::string path) {
  std::string payload;
  put_string(payload, path);
  auto opening = request(kOpendir, std::move(payload));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error());
  if (opened->type == kStatus) co_return fail(status_error(opened->body()));
  auto handle_read = read_handle(opened->view());
  if (!handle_read) co_return fail(handle_read.error());
  const std::string handle = std::move(*handle_read);

  std::vector<NameEntry> entries;
  // Kept instead of returned at once, so that the handle is closed on the server also after a
  // failed batch.
  std::optional<Error> failure;
  for (;;) {
    std::string next;
    put_string(next, handle);
    auto reading = request(kReaddir, std::move(next));
    auto batch = co_await std::move(reading);
    if (!batch) co_return fail(batch.error());  // the channel is gone: no handle to close
    if (batch->type == kStatus) {
      if (!is_eof(batch->body())) failure = status_error(batch->body());
      break;
    }
    auto names = read_names(batch->view());
    if (!names) {
      failure = names.error();
      break;
    }
    for (NameEntry& entry : *names) {
      if (entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
    }
  }
  std::string closing;
  put_string(closing, handle);
  auto close_handle = request(kClose, std::move(closing));
  // The result of the close is ignored: the names are already here, and an earlier failure matters
  // more.
  co_await std::move(close_handle);
  if (failure) co_return fail(*failure);
  co_return entries;
}

namespace {

// The high half goes first, to keep the number big-endian.
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
}

// The flags word tells the server which fields follow, and they must come in this order. The one
// time given is sent twice because kAttrTimes covers both access and modification time. With
// neither value the flags are 0 and nothing follows.
std::string attrs_payload(std::string_view handle_or_path, std::optional<std::uint32_t> permissions,
                          std::optional<std::uint32_t> time) {
  std::string payload;
  put_string(payload, handle_or_path);
  put_u32(payload, (permissions ? kAttrPermissions : 0) | (time ? kAttrTimes : 0));
  if (permissions) put_u32(payload, *permissions);
  if (time) {
    put_u32(payload, *time);
    put_u32(payload, *time);
  }
  return payload;
}

}  // namespace

// For requests that only STATUS can answer; another type is a malformed reply, while
// status_outcome sorts success from the server's errors.
asio::awaitable<Result<void>> Session::status_request(std::uint8_t type, std::string payload) {
  auto asking = request(type, std::move(payload));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->type != kStatus) co_return fail(malformed_reply());
  co_return status_outcome(reply->body());
}

// Used for realpath and readlink, which answer with a list of names of which the first is the
// result.
asio::awaitable<Result<std::string>> Session::name_request(std::uint8_t type, std::string path) {
  auto asking = path_request(type, std::move(path));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  co_return read_first_name(reply->view());
}

asio::awaitable<Result<void>> Session::setstat(std::string path, std::optional<std::uint32_t> permissions,
                                               std::optional<std::uint32_t> time) {
  std::string payload = attrs_payload(path, permissions, time);
  auto asking = status_request(kSetstat, std::move(payload));
  co_return co_await std::move(asking);
}

// Sets the attributes of a symbolic link itself. The extension is requested without consulting
// has_extension; a server that lacks it answers with an error status, which is returned like any
// other.
asio::awaitable<Result<void>> Session::lsetstat(std::string path, std::optional<std::uint32_t> permissions,
                                                std::optional<std::uint32_t> time) {
  std::string payload;
  put_string(payload, "lsetstat@openssh.com");
  payload += attrs_payload(path, permissions, time);
  auto asking = status_request(kExtended, std::move(payload));
  co_return co_await std::move(asking);
}

// Without permissions the flags word is 0 and the mode is left to the server.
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

asio::awaitable<Result<void>> Session::rmdir(std::string path) {
  std::string payload;
  put_string(payload, path);
  auto asking = status_request(kRmdir, std::move(payload));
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

// Unlike the plain rename, this replaces an existing target, with the meaning of POSIX rename.
asio::awaitable<Result<void>> Session::posix_rename(std::string from, std::string to) {
  std::string payload;
  put_string(payload, "posix-rename@openssh.com");
  put_string(payload, from);
  put_string(payload, to);
  auto asking = status_request(kExtended, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<FsSpace>> Session::statvfs(std::string path) {
  std::string payload;
  put_string(payload, "statvfs@openssh.com");
  put_string(payload, path);
  auto asking = request(kExtended, std::move(payload));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->type == kStatus) co_return fail(status_error(reply->body()));
  co_return read_fs_space(reply->view());
}

// Returns the server's handle, an opaque string to be passed back unchanged; it stays open on the
// server until close_handle or send_close gives it up.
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
  if (reply->type == kStatus) co_return fail(status_error(reply->body()));
  co_return read_handle(reply->view());
}

asio::awaitable<Result<void>> Session::close_handle(std::string handle) {
  std::string payload;
  put_string(payload, handle);
  auto asking = status_request(kClose, std::move(payload));
  co_return co_await std::move(asking);
}

asio::awaitable<Result<void>> Session::fsetstat(std::string handle, std::optional<std::uint32_t> permissions,
                                                std::optional<std::uint32_t> time) {
  std::string payload = attrs_payload(handle, permissions, time);
  auto asking = status_request(kFsetstat, std::move(payload));
  co_return co_await std::move(asking);
}

// As with the other send_ methods, the id returned is owed a status_reply, a read_reply or a
// forget; otherwise a reply read by another waiter stays in arrived_.
asio::awaitable<Result<std::uint32_t>> Session::send_fsetstat(std::string handle,
                                                              std::optional<std::uint32_t> permissions,
                                                              std::optional<std::uint32_t> time) {
  const std::string payload = attrs_payload(handle, permissions, time);
  auto sending = send_request(kFsetstat, payload);
  co_return co_await std::move(sending);
}

asio::awaitable<Result<std::uint32_t>> Session::send_close(std::string handle) {
  std::string payload;
  put_string(payload, handle);
  auto sending = send_request(kClose, payload);
  co_return co_await std::move(sending);
}

// The head holds handle, offset and length in the protocol's order. read_reply collects the answer
// and should be given the same length.
asio::awaitable<Result<std::uint32_t>> Session::send_read(std::string handle, std::uint64_t offset,
                                                          std::uint32_t length) {
  std::string head;
  put_string(head, handle);
  put_u64(head, offset);
  put_u32(head, length);
  auto sending = send_request(kRead, head);
  co_return co_await std::move(sending);
}

// End of file is no error but an empty string. The data may be shorter than asked for, so a caller
// has to go by the size it gets.
asio::awaitable<Result<std::string>> Session::read_reply(std::uint32_t id, std::uint32_t length) {
  auto waiting = await_reply(id);
  auto reply = co_await std::move(waiting);
  if (!reply) co_return fail(reply.error());
  if (reply->type == kStatus) {
    if (is_eof(reply->body())) co_return std::string();
    co_return fail(status_error(reply->body()));
  }
  auto found = read_data(reply->view(), length);
  if (!found) co_return fail(found.error());
  // The data moves down within the packet's own storage: no second buffer.
  const std::size_t start = static_cast<std::size_t>(found->data() - reply->packet.bytes.data());
  const std::size_t size = found->size();
  std::string data = std::move(reply->packet.bytes);
  data.erase(0, start);
  data.resize(size);
  co_return data;
}

// `data` is only a view, copied into the packet when the send runs: the caller keeps the bytes
// alive until this coroutine has been awaited.
asio::awaitable<Result<std::uint32_t>> Session::send_write(std::string handle, std::uint64_t offset,
                                                           std::string_view data) {
  std::string head;
  put_string(head, handle);
  put_u64(head, offset);
  put_u32(head, static_cast<std::uint32_t>(data.size()));
  auto sending = send_request(kWrite, head, data);
  co_return co_await std::move(sending);
}

// The second half of send_write, send_fsetstat and send_close: an error the server found in such a
// request shows only here.
asio::awaitable<Result<void>> Session::status_reply(std::uint32_t id) {
  auto waiting = await_reply(id);
  auto reply = co_await std::move(waiting);
  if (!reply) co_return fail(reply.error());
  if (reply->type != kStatus) co_return fail(malformed_reply());
  co_return status_outcome(reply->body());
}

asio::awaitable<void> Session::close() {
  auto closing = channel_.close();
  co_await std::move(closing);
}

// A channel that cannot be opened is reported with its own error; a refused subsystem or a failed
// version exchange is reworded by unavailable. The session takes over the channel, which has to be
// running the subsystem before the init packet is sent.
asio::awaitable<Result<std::unique_ptr<Session>>> open_sftp(PooledConnectionPtr connection, RequestWatch watch) {
  auto opening = open_session_channel(std::move(connection));
  auto channel = co_await std::move(opening);
  if (!channel) co_return fail(channel.error());
  auto asking = channel->subsystem("sftp");
  if (auto ok = co_await std::move(asking); !ok) co_return fail(unavailable(ok.error()));
  auto starting = Session::start(std::move(*channel), std::move(watch));
  auto session = co_await std::move(starting);
  if (!session) co_return fail(unavailable(session.error()));
  co_return std::move(*session);
}

}  // namespace pelk::sftp
