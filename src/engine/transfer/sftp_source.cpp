#include "engine/transfer/sftp_source.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"

namespace pelk::transfer {
namespace {

class SftpSource final : public SourceFile {
 public:
  SftpSource(RemoteSide& side, std::string path, std::string handle, std::uint64_t size_hint)
      : side_(side), path_(std::move(path)), handle_(std::move(handle)), size_hint_(size_hint) {}
  ~SftpSource() override { forget_asked(); }

  Result<void> seek(std::uint64_t offset) override {
    forget_asked();
    next_offset_ = offset;
    return {};
  }

  // Each READ takes what the server takes in one; the block size is for files on this machine.
  void set_block_size(std::size_t) override {}

  asio::awaitable<Result<std::string>> read() override {
    auto asking = ask_ahead();
    if (auto asked = co_await std::move(asking); !asked) {
      forget_asked();
      co_return fail(transfer_error("read", &side_, path_, asked.error()));
    }
    if (asked_.empty()) co_return std::string();
    const Asked front = asked_.front();
    asked_.pop_front();
    auto waiting = side_.sftp->read_reply(front.id, front.length);
    auto data = co_await std::move(waiting);
    if (!data) {
      forget_asked();
      co_return fail(transfer_error("read", &side_, path_, data.error()));
    }
    if (data->empty()) {
      // The end of the file: the requests behind this one ask past it.
      at_end_ = true;
      forget_asked();
      co_return std::string();
    }
    if (data->size() < front.length) {
      // A short answer before the end: the rest of its range is asked for next, ahead of the others.
      const std::uint64_t from = front.offset + data->size();
      const auto rest = static_cast<std::uint32_t>(front.length - data->size());
      auto sending = side_.sftp->send_read(handle_, from, rest);
      auto id = co_await std::move(sending);
      if (!id) {
        forget_asked();
        co_return fail(transfer_error("read", &side_, path_, id.error()));
      }
      asked_.push_front(Asked{*id, from, rest});
    }
    co_return std::move(*data);
  }

  asio::awaitable<void> close() override {
    forget_asked();
    if (!handle_.empty()) {
      // Nothing waits for the answer: the server takes the close in order, and a read handle that
      // failed to close costs nothing here.
      auto sending = side_.sftp->send_close(handle_);
      if (auto id = co_await std::move(sending)) side_.sftp->forget(*id);
      handle_.clear();
    }
  }

 private:
  struct Asked {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // Up to the window while below the listed size, then one at a time: a file that grew since it was
  // listed is still read to its end. The request before the listed end stops there, so the one at
  // the listed end, which finds the end of the file, goes out with it: a small file is read in one
  // round trip.
  asio::awaitable<Result<void>> ask_ahead() {
    const std::uint32_t step = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(side_.sftp->read_size(), 1, 1u << 24));
    while (!at_end_ && asked_.size() < kReadWindow && (next_offset_ <= size_hint_ || asked_.empty())) {
      std::uint32_t length = step;
      if (next_offset_ < size_hint_) length = static_cast<std::uint32_t>(std::min<std::uint64_t>(step, size_hint_ - next_offset_));
      auto sending = side_.sftp->send_read(handle_, next_offset_, length);
      auto id = co_await std::move(sending);
      if (!id) co_return fail(id.error());
      asked_.push_back(Asked{*id, next_offset_, length});
      next_offset_ += length;
    }
    co_return Result<void>{};
  }

  void forget_asked() {
    if (side_.sftp) {
      for (const Asked& asked : asked_) side_.sftp->forget(asked.id);
    }
    asked_.clear();
  }

  RemoteSide& side_;
  std::string path_;
  std::string handle_;
  std::uint64_t size_hint_ = 0;
  std::uint64_t next_offset_ = 0;  // where the next READ asks from
  std::deque<Asked> asked_;        // in file order
  bool at_end_ = false;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<SourceFile>>> open_sftp_source(RemoteSide& side, std::string path,
                                                                      std::uint64_t size_hint) {
  auto opening = sftp_side::open_handle(side, path, sftp::Session::kOpenRead, std::nullopt, "open");
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(handle.error());
  co_return std::make_unique<SftpSource>(side, std::move(path), std::move(*handle), size_hint);
}

}  // namespace pelk::transfer
