/*
 * Writes a file on a host without waiting for each request's answer. write() cuts the data into
 * requests and sends them, settle() takes the oldest answers when the window is full, and finish()
 * sends the attributes and the close behind the last write before it collects what is still due. A
 * refused write may therefore show up in a later write() or only in finish(), and the file is
 * complete only when finish() succeeds. One factory makes the file new and starts at zero; the
 * other opens an existing one and goes on from an offset.
 */
#include "engine/transfer/sftp_target.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>

#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"

namespace pelk::transfer {
namespace {

// Keeps a reference to the side, which must outlive it. Data is written strictly in sequence from
// the starting offset.
class SftpTarget final : public TargetFile {
 public:
  SftpTarget(RemoteSide& side, std::string path, std::string named, std::string handle, std::uint64_t offset)
      : side_(side), path_(std::move(path)), named_(std::move(named)), handle_(std::move(handle)), offset_(offset) {}
  // A destructor cannot wait, so answers still due are given up here and not collected.
  ~SftpTarget() override { forget_sent(); }

  asio::awaitable<Result<void>> write(std::string data) override {
    // At least 1, or a write size of zero would keep the loop from advancing. With a step of
    // 32768, 80000 bytes go out as 32768, 32768 and 14464.
    const std::uint64_t step = std::max<std::uint64_t>(side_.sftp->write_size(), 1);
    for (std::uint64_t at = 0; at < data.size(); at += step) {
      const std::uint64_t n = std::min<std::uint64_t>(step, data.size() - at);
      // Leaves room for this request before it is sent: with a window of 1000 bytes and a request
      // of 300, at most 700 may stay unanswered. The inner min keeps the unsigned subtraction from
      // wrapping when a request is larger than the window; everything is then awaited first.
      auto making_room = settle(kWriteWindowBytes - std::min(kWriteWindowBytes, n));
      if (auto room = co_await std::move(making_room); !room) co_return fail(room.error());
      const std::string_view slice = std::string_view(data).substr(at, n);
      auto sending = side_.sftp->send_write(handle_, offset_, slice);
      auto id = co_await std::move(sending);
      if (!id) {
        forget_sent();
        co_return fail(transfer_error("write", &side_, named_, id.error()));
      }
      // Recorded only once the request is sent, so the queue, the byte count and the offset move
      // together.
      sent_.emplace_back(*id, n);
      in_flight_ += n;
      offset_ += n;
    }
    co_return Result<void>{};
  }

  // `rename_to` is left to the caller's rename_into_place, which has more ways to put a file over
  // another on a host than one request.
  asio::awaitable<Result<FinishOutcome>> finish(FinishRequest request) override {
    const std::optional<std::uint32_t> mode = request.mode;
    const std::optional<std::uint32_t> time = request.time;
    const bool want_attrs = mode.has_value() || time.has_value();
    FinishOutcome outcome;
    // The attributes and the close follow the writes without waiting: the server takes one handle's
    // requests in order, so the last write, the attributes and the close share one round trip.
    std::optional<std::uint32_t> attrs_id;
    // The first request that could not be sent. If that is the attributes, the close is not tried
    // either.
    std::optional<Error> failure;
    if (want_attrs) {
      // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
      // becomes 0644.
      auto sending = side_.sftp->send_fsetstat(handle_, mode ? std::optional<std::uint32_t>(*mode & 07777u) : std::nullopt,
                                               time);
      auto id = co_await std::move(sending);
      if (id) attrs_id = *id;
      else failure = id.error();
    }
    std::optional<std::uint32_t> close_id;
    if (!failure) {
      auto sending = side_.sftp->send_close(handle_);
      auto id = co_await std::move(sending);
      if (id) close_id = *id;
      else failure = id.error();
    }
    // Zero drains every write. Its result is held back until the attributes and the close are
    // answered too, so that no reply is left waiting on the shared session.
    auto settling = settle(0);
    auto written = co_await std::move(settling);
    if (attrs_id) {
      auto waiting = side_.sftp->status_reply(*attrs_id);
      auto set = co_await std::move(waiting);
      if (!set) {
        const bool both = mode.has_value();
        set = fail(transfer_error(both ? "chmod" : "utime", &side_, path_, set.error()));
      }
      // Attributes that were refused do not fail the file: the error travels in the outcome,
      // beside a successful finish.
      outcome.attrs = std::move(set);
    } else if (want_attrs) {
      outcome.attrs = fail(transfer_error(mode ? "chmod" : "utime", &side_, path_, failure ? failure->message : "not sent"));
    }
    Result<void> closed;
    if (close_id) {
      auto waiting = side_.sftp->status_reply(*close_id);
      closed = co_await std::move(waiting);
    } else {
      closed = fail(failure ? *failure : error_new(ErrorCode::Remote, "the SFTP channel closed"));
    }
    handle_.clear();
    // A failed write is reported ahead of a failed close.
    if (!written) co_return fail(written.error());
    if (!closed) co_return fail(transfer_error("close", &side_, named_, closed.error()));
    co_return outcome;
  }

 private:
  // Waits for the oldest answers until at most `keep` bytes are unanswered.
  asio::awaitable<Result<void>> settle(std::uint64_t keep) {
    // Bytes and number of requests are both limited, as many tiny writes would hardly fill the
    // byte window. With `keep` at 700 and three requests of 300 unanswered, one answer brings 900
    // down to 600 and the loop stops.
    while (!sent_.empty() && (in_flight_ > keep || sent_.size() > kWriteWindowRequests)) {
      const auto [id, bytes] = sent_.front();
      // Taken off the queue before the wait, so forget_sent() cannot give up an id whose answer is
      // being read.
      sent_.pop_front();
      in_flight_ -= bytes;
      auto waiting = side_.sftp->status_reply(id);
      if (auto answered = co_await std::move(waiting); !answered) {
        forget_sent();
        co_return fail(transfer_error("write", &side_, named_, answered.error()));
      }
    }
    co_return Result<void>{};
  }

  void forget_sent() {
    if (side_.sftp) {
      for (const auto& [id, bytes] : sent_) side_.sftp->forget(id);
    }
    sent_.clear();
    in_flight_ = 0;
  }

  RemoteSide& side_;
  // The file actually written to, named in errors about its attributes.
  std::string path_;
  std::string named_;  // what a failed write or close names: the final path
  std::string handle_;
  std::uint64_t offset_ = 0;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> sent_;  // id, bytes
  // Always the sum of the byte counts in sent_.
  std::uint64_t in_flight_ = 0;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<TargetFile>>> create_sftp_target(RemoteSide& side, std::string path,
                                                                        std::optional<std::uint32_t> perms,
                                                                        std::string named) {
  // Made new where nothing has the name: an earlier run's partial file, or a link or a second name
  // of another file planted there, is removed first and never written through.
  const std::uint32_t flags = sftp::Session::kOpenWrite | sftp::Session::kOpenCreate | sftp::Session::kOpenExclusive;
  // Only the plain permission bits are asked for at creation; finish() can set the special ones
  // after the data is written.
  const std::optional<std::uint32_t> bits = perms ? std::optional<std::uint32_t>(*perms & 0777u) : std::nullopt;
  auto opening = sftp_side::open_handle(side, path, flags, bits, "create");
  auto handle = co_await std::move(opening);
  if (!handle) {
    // The failed open does not say why, so the name itself is looked at, without following a link.
    // If nothing is there or the look fails, the first error stands.
    auto checking = sftp_side::stat_path(side, path, false);
    auto meta = co_await std::move(checking);
    if (!meta || meta->kind == EntryKind::Missing) co_return fail(handle.error());
    auto removing = side.sftp->remove(path);
    if (auto removed = co_await std::move(removing); !removed) {
      co_return fail(transfer_error("create", &side, path, removed.error()));
    }
    // Still exclusive: a name taken again since the removal is an error and is not opened.
    auto again = sftp_side::open_handle(side, path, flags, bits, "create");
    handle = co_await std::move(again);
    if (!handle) co_return fail(handle.error());
  }
  co_return std::make_unique<SftpTarget>(side, std::move(path), std::move(named), std::move(*handle), 0);
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume_sftp_target(RemoteSide& side, std::string path,
                                                                        std::uint64_t offset, std::string named) {
  // Neither creates nor truncates: the file must exist, and the bytes before `offset` stay as they
  // are, so the caller must know they are right.
  auto opening = sftp_side::open_handle(side, path, sftp::Session::kOpenWrite, std::nullopt, "open");
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(handle.error());
  co_return std::make_unique<SftpTarget>(side, std::move(path), std::move(named), std::move(*handle), offset);
}

}  // namespace pelk::transfer
