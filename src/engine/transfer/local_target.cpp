#include "engine/transfer/local_target.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"
#include "platform/stream_file.h"

namespace pelk::transfer {
namespace {

class LocalTarget final : public TargetFile {
 public:
  LocalTarget(StreamFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  asio::awaitable<Result<void>> write(std::string data) override {
    // Small writes wait here and go out together: a small file is written, closed and renamed by
    // finish() in one job. What waits is kept as it came, in pieces written in one call, never
    // joined into a copy.
    held_bytes_ += data.size();
    if (!data.empty()) held_.push_back(std::move(data));
    if (held_bytes_ < kLocalHold) co_return Result<void>{};
    unsynced_ += held_bytes_;
    const bool write_back = unsynced_ >= kLocalWriteback;
    if (write_back) unsynced_ = 0;
    auto writing = run_blocking([file = &file_, path = path_, pieces = std::move(held_), write_back]() -> Result<void> {
      if (auto written = file->write_all(pieces); !written) {
        return fail(transfer_error("write", nullptr, path, written.error()));
      }
      // The disk writes a large file while it arrives, not all of it in the sync before its rename.
      if (write_back) file->start_writeback();
      return {};
    });
    held_.clear();
    held_bytes_ = 0;
    co_return co_await std::move(writing);
  }

  asio::awaitable<Result<FinishOutcome>> finish(FinishRequest request) override {
    // The open file goes with the work, which closes it even when this call is abandoned.
    auto file = std::make_shared<StreamFile>(std::move(file_));
    auto closing = run_blocking([file, path = path_, pieces = std::move(held_),
                                 request = std::move(request)]() -> Result<FinishOutcome> {
      if (auto written = file->write_all(pieces); !written) {
        (void)file->close();
        return fail(transfer_error("write", nullptr, path, written.error()));
      }
      FinishOutcome outcome;
      if (request.mode) {
        if (auto changed = file->set_mode(*request.mode & 07777u); !changed) {
          outcome.attrs = fail(transfer_error("chmod", nullptr, path, changed.error()));
        }
      }
      if (outcome.attrs && request.time) {
        if (auto changed = file->set_times(*request.time); !changed) {
          outcome.attrs = fail(transfer_error("utime", nullptr, path, changed.error()));
        }
      }
      if (auto synced = file->sync(); !synced) {
        (void)file->close();
        return fail(transfer_error("write", nullptr, path, synced.error()));
      }
      if (auto closed = file->close(); !closed) return fail(transfer_error("close", nullptr, path, closed.error()));
      // Bits or times that could not be set leave the decision to the caller.
      if (request.rename_to.empty() || !outcome.attrs) return outcome;
      if (auto moved = local_side::rename_now(path, request.rename_to); !moved) return fail(moved.error());
      outcome.renamed = true;
      return outcome;
    });
    co_return co_await std::move(closing);
  }

 private:
  StreamFile file_;
  std::string path_;
  std::vector<std::string> held_;  // written bytes not yet handed to the file
  std::size_t held_bytes_ = 0;
  std::uint64_t unsynced_ = 0;  // bytes handed to the file since its writeback last started
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<TargetFile>>> create_local_target(std::string path,
                                                                         std::optional<std::uint32_t> perms) {
  // Made new where nothing has the name: an earlier run's partial file, or a link or a second name
  // of another file planted there, is removed first and never written through.
  const std::filesystem::path native = path_from_utf8(path);
  const std::uint32_t bits = perms.value_or(0666) & 0777u;
  auto created = StreamFile::create_new(native, bits);
  if (!created) {
    auto entry = local_entry(native, false);
    if (entry && entry->kind != FileKind::Missing && local_remove_file(native)) {
      created = StreamFile::create_new(native, bits);
    }
  }
  if (!created) co_return fail(transfer_error("create", nullptr, path, created.error()));
  co_return std::make_unique<LocalTarget>(std::move(*created), std::move(path));
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume_local_target(std::string path, std::uint64_t offset) {
  auto opened = StreamFile::open_write(path_from_utf8(path));
  if (!opened) co_return fail(transfer_error("open", nullptr, path, opened.error()));
  if (auto moved = opened->seek(offset); !moved) {
    co_return fail(transfer_error("seek", nullptr, path, moved.error()));
  }
  co_return std::make_unique<LocalTarget>(std::move(*opened), std::move(path));
}

}  // namespace pelk::transfer
