#include "engine/transfer/local_source.h"

#include <algorithm>
#include <utility>

#include "core/runtime.h"
#include "engine/transfer/copy_tuning.h"
#include "platform/path_text.h"
#include "platform/stream_file.h"

namespace pelk::transfer {
namespace {

class LocalSource final : public SourceFile {
 public:
  LocalSource(StreamFile file, std::string path, std::uint64_t size_hint)
      : file_(std::move(file)), path_(std::move(path)), size_hint_(size_hint) {}

  Result<void> seek(std::uint64_t offset) override {
    if (auto moved = file_.seek(offset); !moved) return fail(transfer_error("seek", nullptr, path_, moved.error()));
    at_end_ = false;
    next_offset_ = offset;
    return {};
  }

  void set_block_size(std::size_t size) override { block_ = size; }

  asio::awaitable<Result<std::string>> read() override {
    if (at_end_) co_return std::string();
    // The block is filled in one job, and the end of the file found in the same job: a small file
    // costs one trip to the blocking pool, not two.
    // The buffer holds what is left of the listed size and one byte more, up to a block: a small
    // file is not read into a fresh 256 KiB allocation (each one mapped and zeroed by the kernel).
    std::size_t size = block_;
    if (next_offset_ <= size_hint_) size = static_cast<std::size_t>(std::min<std::uint64_t>(block_, size_hint_ - next_offset_ + 1));
    auto reading = run_blocking([file = &file_, path = path_, size]() -> Result<std::pair<std::string, bool>> {
      std::string block;
      bool end = false;
      while (block.size() < size) {
        auto more = file->read_some(size - block.size());
        if (!more) return fail(transfer_error("read", nullptr, path, more.error()));
        if (more->empty()) {
          end = true;
          break;
        }
        if (block.empty()) block = std::move(*more);
        else block += *more;
      }
      return std::pair<std::string, bool>(std::move(block), end);
    });
    auto got = co_await std::move(reading);
    if (!got) co_return fail(got.error());
    at_end_ = got->second;
    next_offset_ += got->first.size();
    co_return std::move(got->first);
  }

  asio::awaitable<void> close() override {
    (void)file_.close();
    co_return;
  }

 private:
  StreamFile file_;
  std::string path_;
  std::size_t block_ = kLocalBlock;
  std::uint64_t size_hint_ = 0;
  std::uint64_t next_offset_ = 0;  // where the next read starts
  bool at_end_ = false;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<SourceFile>>> open_local_source(std::string path, std::uint64_t size_hint) {
  // Opening is quick; the reads go to the blocking pool.
  auto opened = StreamFile::open_read(path_from_utf8(path));
  if (!opened) co_return fail(transfer_error("open", nullptr, path, opened.error()));
  co_return std::make_unique<LocalSource>(std::move(*opened), std::move(path), size_hint);
}

}  // namespace pelk::transfer
